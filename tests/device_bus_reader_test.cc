// The device bus's reader of what a camera sends: descriptions and the
// answers to transactions, fed whole or byte by byte, never read past the
// end of the answer, every broken rule named.
#include "platform/linux/device_bus_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;
using R = DeviceBusReader;

// The cases use its neighbours, 6 and 8, as identifiers of foreign transactions.
constexpr uint32_t kTid = 7;

// Builds the 12 header bytes alone and takes `length` as given, so a case can announce more or
// less than it then sends.
Bytes Header(uint32_t length, uint16_t type, uint16_t code, uint32_t tid) {
  Bytes b(ptp::kContainerHeaderSize);
  ptp::ContainerHeader h;
  h.length = length;
  h.type = type;
  h.code = code;
  h.transaction_id = tid;
  ptp::EncodeContainerHeader(h, b.data());
  return b;
}

// The encoder works out the length: 12 bytes and 4 for each parameter, so five parameters make 32.
Bytes Response(uint16_t code, uint32_t tid, std::vector<uint32_t> params = {}) {
  Bytes b;
  ptp::EncodeParamsContainer(ptp::kResponseContainer, code, tid, params.data(), params.size(), &b);
  return b;
}

// A correctly announced data container: three payload bytes make 15 in all. An empty payload still
// makes a container, of 12 bytes.
Bytes Data(uint32_t tid, const Bytes& payload) {
  Bytes b;
  ptp::EncodeDataContainer(ptp::kDataContainer, 0x900F, tid, payload.data(), payload.size(), &b);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Feeds `stream` whole or one byte at a time, as far as the reader takes
// it. Returns the bytes taken.
size_t FeedAll(R* reader, const Bytes& stream, bool byte_by_byte) {
  // The reader may take less than it is offered; what it leaves behind a finished answer is what
  // the `taken` column checks.
  if (!byte_by_byte) return reader->Feed(stream.data(), stream.size());
  size_t used = 0;
  // Stops once the reader wants nothing, as after a finished or failed answer.
  while (used < stream.size() && reader->wanted() > 0) {
    size_t n = reader->Feed(stream.data() + used, 1);
    // A reader that wants bytes but takes none would otherwise loop here forever.
    if (n == 0) break;
    used += n;
  }
  return used;
}

// Bytes of a next container that must stay unread behind a whole answer.
const Bytes kNext = {0xEE, 0xEE, 0xEE, 0xEE};

// Runs each stream through a reader twice, whole and byte by byte, with the same expected outcome,
// so the result can't depend on how the socket happens to cut the bytes.
TEST(DeviceBusReaderTest, Answers) {
  struct Case {
    const char* name;
    Bytes stream;
    // An unfinished stage together with kNoFailure means that the reader is still waiting: a
    // stream that merely stops is not an error to it.
    R::Stage stage;
    R::Failure failure;
    // A bad header is refused as soon as its 12 bytes are in, before anything behind it is taken.
    // In "data then response", 15 + 16 is a header with three data bytes and a header with one
    // parameter; the four bytes of kNext are not counted.
    size_t taken;         // bytes the reader takes of the stream
    const char* why;      // FailureText
    bool has_data;
    // The announced payload without the header, whether or not it arrived: a length of 22 gives
    // 10. Compared only where has_data is set.
    uint64_t data_size;
    // Compared, like `params`, only for answered streams; the other rows hold 0 and an empty list
    // as filler.
    uint16_t code;
    std::vector<uint32_t> params;
  } cases[] = {
      {"response alone", Cat({Response(0x2001, kTid), kNext}), R::kAnswered, R::kNoFailure, 12, "", false, 0,
       0x2001, {}},
      {"five parameters", Cat({Response(0x2019, kTid, {1, 2, 3, 4, 0xFFFFFFFF}), kNext}), R::kAnswered,
       R::kNoFailure, 32, "", false, 0, 0x2019, {1, 2, 3, 4, 0xFFFFFFFF}},
      {"data then response", Cat({Data(kTid, {1, 2, 3}), Response(0x2001, kTid, {9}), kNext}), R::kAnswered,
       R::kNoFailure, 15 + 16, "", true, 3, 0x2001, {9}},
      {"empty data container", Cat({Data(kTid, {}), Response(0x2001, kTid), kNext}), R::kAnswered,
       R::kNoFailure, 24, "", true, 0, 0x2001, {}},
      {"length below the header", Cat({Header(11, 3, 0x2001, kTid), kNext}), R::kFailed, R::kMalformedHeader, 12,
       "malformed container header", false, 0, 0, {}},
      {"wrong transaction", Cat({Response(0x2001, kTid + 1), kNext}), R::kFailed, R::kWrongTransaction, 12,
       "wrong transaction identifier", false, 0, 0, {}},
      {"data of another transaction", Cat({Data(kTid - 1, {1}), Response(0x2001, kTid)}), R::kFailed,
       R::kWrongTransaction, 12, "wrong transaction identifier", false, 0, 0, {}},
      {"response of another transaction after data", Cat({Data(kTid, {1}), Response(0x2001, kTid + 1)}),
       R::kFailed, R::kWrongTransaction, 13 + 12, "wrong transaction identifier", true, 1, 0, {}},
      {"event", Cat({Header(12, 4, 0x4002, kTid), kNext}), R::kFailed, R::kNotAResponse, 12,
       "container of type 4 instead of a response", false, 0, 0, {}},
      {"command", Header(12, 1, 0x1001, kTid), R::kFailed, R::kNotAResponse, 12,
       "container of type 1 instead of a response", false, 0, 0, {}},
      {"two data containers", Cat({Data(kTid, {1}), Data(kTid, {2})}), R::kFailed, R::kNotAResponse, 13 + 12,
       "container of type 2 instead of a response", true, 1, 0, {}},
      {"parameters not whole", Cat({Header(15, 3, 0x2001, kTid), Bytes(3), kNext}), R::kFailed,
       R::kBadResponseLength, 12, "response of 15 bytes", false, 0, 0, {}},
      {"six parameters", Cat({Header(36, 3, 0x2001, kTid), Bytes(24)}), R::kFailed, R::kBadResponseLength, 12,
       "response of 36 bytes", false, 0, 0, {}},
      {"huge response length", Header(0xFFFFFFFF, 3, 0x2001, kTid), R::kFailed, R::kBadResponseLength, 12,
       "response of 4294967295 bytes", false, 0, 0, {}},
      // A data phase longer than announced: its excess is read as the next
      // header, here of no transaction of ours.
      {"data longer than announced", Cat({Header(14, 2, 0x900F, kTid), Bytes{1, 2, 3, 4, 5}, Response(0x2001, kTid)}),
       R::kFailed, R::kWrongTransaction, 14 + 12, "wrong transaction identifier", true, 2, 0, {}},
      // Shorter than announced: the response is taken as data, and the
      // answer is never complete.
      {"data shorter than announced", Cat({Header(22, 2, 0x900F, kTid), Bytes{1, 2, 3, 4}, Response(0x2001, kTid)}),
       R::kResponseHeader, R::kNoFailure, 28, "", true, 10, 0, {}},
      {"header cut short", Bytes{12, 0, 0, 0, 3}, R::kAnswerHeader, R::kNoFailure, 5, "", false, 0, 0, {}},
      {"huge data claim, few bytes", Cat({Header(0xFFFFFFF0u, 2, 0x900F, kTid), Bytes(10)}), R::kDataPhase,
       R::kNoFailure, 22, "", true, 0xFFFFFFF0u - 12, 0, {}},
      {"parameters cut short", Cat({Header(20, 3, 0x2001, kTid), Bytes{1, 0, 0}}), R::kResponseParams,
       R::kNoFailure, 15, "", false, 0, 0, {}},
  };
  for (const Case& k : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (byte_by_byte ? ", byte by byte" : ", whole"));
      // A new reader for each run, so no failure or data count is carried from one stream to the
      // next.
      R reader;
      reader.ExpectAnswer(kTid);
      EXPECT_EQ(k.taken, FeedAll(&reader, k.stream, byte_by_byte));
      // Asserted because the checks below pick what to compare by the expected stage.
      ASSERT_EQ(k.stage, reader.stage());
      EXPECT_EQ(k.failure, reader.failure());
      EXPECT_EQ(k.why, reader.FailureText());
      EXPECT_EQ(k.has_data, reader.has_data());
      if (k.has_data) {
        EXPECT_EQ(k.data_size, reader.data_size());
      }
      if (k.stage == R::kAnswered || k.stage == R::kFailed) {
        // A finished answer takes nothing more.
        EXPECT_EQ(0u, reader.wanted());
        // Bytes offered after the end must be left to the caller, since they may belong to another
        // container.
        EXPECT_EQ(0u, reader.Feed(kNext.data(), kNext.size()));
      } else {
        // An unfinished reader has to ask for something, or a caller that reads by wanted() would
        // stop too early.
        EXPECT_GT(reader.wanted(), 0u);
      }
      if (k.stage == R::kAnswered) {
        EXPECT_EQ(k.code, reader.response().code);
        // Only the first nparams entries belong to the response, so the vector is built from that
        // range; comparing it checks the count as well.
        EXPECT_EQ(k.params, std::vector<uint32_t>(reader.response().params,
                                                  reader.response().params + reader.response().nparams));
      }
    }
  }
}

// A description is a four-byte little-endian length followed by that many bytes of text. The
// length is judged by itself: one above the limit fails after 4 bytes, before any text is taken.
TEST(DeviceBusReaderTest, Descriptions) {
  // The length is passed apart from the text so that it can disagree with it. 1025, for example,
  // is 0x0401 and becomes the bytes 01 04 00 00.
  auto with_length = [](uint32_t length, const std::string& text) {
    Bytes b(4);
    b[0] = static_cast<uint8_t>(length);
    b[1] = static_cast<uint8_t>(length >> 8);
    b[2] = static_cast<uint8_t>(length >> 16);
    b[3] = static_cast<uint8_t>(length >> 24);
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  // The longest text still accepted. With its length it takes 1028 bytes.
  const std::string longest(R::kMaxDescriptionBytes, 'x');
  struct Case {
    const char* name;
    Bytes stream;
    R::Stage stage;
    // The four length bytes and the text taken: "Zelvan Q" gives 4 + 8 = 12, and the ten announced
    // bytes of which three arrive give 7.
    size_t taken;
    std::string text;
  } cases[] = {
      {"text", Cat({with_length(8, "Zelvan Q"), kNext}), R::kDescribed, 12, "Zelvan Q"},
      {"empty", Cat({with_length(0, ""), kNext}), R::kDescribed, 4, ""},
      {"longest", Cat({with_length(1024, longest), kNext}), R::kDescribed, 1028, longest},
      {"one byte too long", with_length(1025, longest + "x"), R::kFailed, 4, ""},
      {"huge length", with_length(0xFFFFFFFF, "abc"), R::kFailed, 4, ""},
      {"length larger than arrived", with_length(10, "abc"), R::kDescriptionText, 7, ""},
      {"length cut short", Bytes{5, 0}, R::kDescriptionLength, 2, ""},
  };
  for (const Case& k : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (byte_by_byte ? ", byte by byte" : ", whole"));
      R reader;
      reader.ExpectDescription();
      EXPECT_EQ(k.taken, FeedAll(&reader, k.stream, byte_by_byte));
      ASSERT_EQ(k.stage, reader.stage());
      if (k.stage == R::kDescribed) {
        // The text is read only once the stage says it is complete.
        EXPECT_EQ(k.text, reader.description());
      }
      if (k.stage == R::kFailed) {
        EXPECT_EQ(R::kDescriptionTooLong, reader.failure());
        // Position 0 means that the message begins with these words; what follows them is left
        // open.
        EXPECT_EQ(0u, reader.FailureText().find("description of ")) << reader.FailureText();
      }
    }
  }
}

// The data phase moved by the caller itself, in pieces: the reader counts
// it, asks for exactly what is left, then for the response header.
TEST(DeviceBusReaderTest, DataTakenByTheCallerThenTheResponse) {
  R reader;
  reader.ExpectAnswer(kTid);
  // Only the header is fed. The 1000 payload bytes are accounted for through TakeData, as by a
  // caller that receives them into a buffer of its own.
  const Bytes header = Header(12 + 1000, 2, 0x900F, kTid);
  ASSERT_EQ(12u, reader.Feed(header.data(), header.size()));
  ASSERT_EQ(R::kDataPhase, reader.stage());
  EXPECT_EQ(1000u, reader.wanted());
  // TakeData gets a count and no bytes: it moves the offset to 400 and leaves 600 wanted.
  reader.TakeData(400);
  EXPECT_EQ(400u, reader.data_offset());
  EXPECT_EQ(600u, reader.wanted());
  // Only 600 are left, so the offset stops at 1000 and the surplus is dropped.
  reader.TakeData(5000);  // never beyond the announced size
  EXPECT_EQ(1000u, reader.data_offset());
  EXPECT_EQ(0u, reader.data_left());
  // The stage doesn't change when the data runs out, only when response bytes come in. A caller
  // has to look at data_left() to tell whether wanted() speaks of payload or of the response
  // header.
  EXPECT_EQ(R::kDataPhase, reader.stage());
  EXPECT_EQ(ptp::kContainerHeaderSize, reader.wanted());
  const Bytes response = Cat({Response(0x2001, kTid, {3}), kNext});
  // 12 header bytes and one parameter; the four bytes of kNext stay with the caller.
  EXPECT_EQ(16u, reader.Feed(response.data(), response.size()));
  ASSERT_EQ(R::kAnswered, reader.stage());
  EXPECT_EQ(1u, reader.response().nparams);
  EXPECT_EQ(3u, reader.response().params[0]);

  // The next answer starts afresh: nothing of this one is kept.
  reader.ExpectAnswer(kTid + 1);
  EXPECT_FALSE(reader.has_data());
  EXPECT_EQ(0u, reader.data_size());
  EXPECT_EQ(ptp::kContainerHeaderSize, reader.wanted());
}

}  // namespace
}  // namespace platform
