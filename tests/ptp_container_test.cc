// PTP generic containers: encoding, header checks and the incremental
// decoder's bounds.
#include "platform/ptp_container.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace ptp {
namespace {

// The expected bytes spell out the layout, all little-endian: 4 bytes of length, 2 of type, 2 of
// code, 4 of transaction id, then 4 per parameter. The length counts the header too, so two
// parameters give 12 + 2 * 4 = 20.
TEST(PtpContainerTest, CommandContainerLayout) {
  uint32_t params[] = {1, 0xAABBCCDD};
  std::vector<uint8_t> out;
  ASSERT_TRUE(EncodeParamsContainer(kCommandContainer, 0x1002, 7, params, 2, &out));
  std::vector<uint8_t> want = {20, 0, 0, 0, 1, 0, 0x02, 0x10, 7, 0, 0, 0,
                               1,  0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA};
  EXPECT_EQ(want, out);
  // `params` has only two elements, so the encoder has to refuse a count of 6 before it reads any
  // of them.
  EXPECT_FALSE(EncodeParamsContainer(kCommandContainer, 1, 1, params, 6, &out));
}

TEST(PtpContainerTest, HeaderRoundTripAndRejections) {
  std::vector<uint8_t> out;
  const uint8_t payload[] = {9, 8, 7};
  ASSERT_TRUE(EncodeDataContainer(kDataContainer, 0x900F, 3, payload, 3, &out));
  ContainerHeader h;
  ASSERT_TRUE(DecodeContainerHeader(out.data(), out.size(), &h));
  EXPECT_EQ(15u, h.length);
  EXPECT_EQ(kDataContainer, h.type);
  EXPECT_EQ(0x900F, h.code);
  EXPECT_EQ(3u, h.transaction_id);
  // One byte short of the 12-byte header.
  EXPECT_FALSE(DecodeContainerHeader(out.data(), 11, &h));
  out[0] = 11;  // length below the header
  EXPECT_FALSE(DecodeContainerHeader(out.data(), out.size(), &h));
}

TEST(PtpContainerTest, DecodeParamsBounds) {
  uint32_t p[5];
  // Starts at a wrong value, so a decode that left the count unset would fail the check below.
  size_t n = 9;
  uint8_t bytes[24] = {1, 0, 0, 0, 2, 0, 0, 0};
  ASSERT_TRUE(DecodeParams(bytes, 8, p, &n));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(2u, p[1]);
  // 7 bytes is not a whole number of 4-byte parameters, and 24 bytes would be six, one more than
  // `p` can hold.
  EXPECT_FALSE(DecodeParams(bytes, 7, p, &n));
  EXPECT_FALSE(DecodeParams(bytes, 24, p, &n));
  ASSERT_TRUE(DecodeParams(bytes, 0, p, &n));
  EXPECT_EQ(0u, n);
}

TEST(PtpContainerTest, DecoderSplitsAStreamFedByteByByte) {
  std::vector<uint8_t> stream, c;
  uint32_t param = 5;
  // `c` is reused for all three containers, which works only because each encode call replaces its
  // old contents; appending would put repeats in the stream.
  EncodeParamsContainer(kCommandContainer, 0x1001, 1, &param, 1, &c);
  stream.insert(stream.end(), c.begin(), c.end());
  const uint8_t data[] = {1, 2, 3, 4, 5};
  EncodeDataContainer(kDataContainer, 0x1001, 1, data, 5, &c);
  stream.insert(stream.end(), c.begin(), c.end());
  EncodeParamsContainer(kResponseContainer, 0x2001, 1, nullptr, 0, &c);
  stream.insert(stream.end(), c.begin(), c.end());

  ContainerDecoder d(1024);
  std::vector<ContainerHeader> got;
  std::vector<std::vector<uint8_t>> payloads;
  for (uint8_t byte : stream) {
    ASSERT_EQ(1u, d.Feed(&byte, 1));
    if (d.state() == ContainerDecoder::kReady) {
      got.push_back(d.header());
      payloads.push_back(d.payload());
      // A finished container must be copied out and released here, since a ready decoder takes no
      // more bytes and the next Feed would return 0.
      d.Next();
    }
    ASSERT_NE(ContainerDecoder::kError, d.state());
  }
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(kCommandContainer, got[0].type);
  EXPECT_EQ(std::vector<uint8_t>({5, 0, 0, 0}), payloads[0]);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 5), payloads[1]);
  EXPECT_EQ(0x2001, got[2].code);
  EXPECT_TRUE(payloads[2].empty());
  EXPECT_TRUE(d.AtBoundary());
}

TEST(PtpContainerTest, DecoderStopsAtContainerEndWithinOneFeed) {
  std::vector<uint8_t> a, b;
  EncodeParamsContainer(kResponseContainer, 0x2001, 1, nullptr, 0, &a);
  EncodeParamsContainer(kResponseContainer, 0x2002, 2, nullptr, 0, &b);
  a.insert(a.end(), b.begin(), b.end());
  ContainerDecoder d(64);
  size_t used = d.Feed(a.data(), a.size());
  // 24 bytes are offered but only the first 12 are taken; the caller keeps the rest and offers it
  // again after Next().
  EXPECT_EQ(12u, used);
  ASSERT_EQ(ContainerDecoder::kReady, d.state());
  EXPECT_EQ(0u, d.Feed(a.data() + used, a.size() - used));  // not before Next()
  d.Next();
  EXPECT_EQ(12u, d.Feed(a.data() + used, a.size() - used));
  EXPECT_EQ(0x2002, d.header().code);
}

TEST(PtpContainerTest, DecoderRejectsBadLengths) {
  struct Case {
    uint32_t length;
    // The limit of 100 applies to the whole container, header included, so 100 passes and 101
    // fails. Only the header is fed, so a bad length must be caught before any payload arrives.
    bool error;
  } cases[] = {{0, true}, {11, true}, {12, false}, {100, false}, {101, true}, {0xFFFFFFFF, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t h[12];
    EncodeContainerHeader({c.length, kDataContainer, 1, 1}, h);
    ContainerDecoder d(100);
    d.Feed(h, sizeof(h));
    EXPECT_EQ(c.error, d.state() == ContainerDecoder::kError);
  }
}

TEST(PtpContainerTest, DecoderDoesNotReserveClaimedLength) {
  uint8_t h[12];
  EncodeContainerHeader({0xFFFFFFF0, kDataContainer, 1, 1}, h);
  // The largest possible limit lets the huge claimed length through, so the capacity check below
  // tests that the buffer grows with the bytes received, here 10, and not with the claim.
  ContainerDecoder d(0xFFFFFFFF);
  d.Feed(h, sizeof(h));
  uint8_t few[10] = {};
  d.Feed(few, sizeof(few));
  EXPECT_EQ(ContainerDecoder::kNeedMore, d.state());
  EXPECT_EQ(10u, d.payload().size());
  EXPECT_LT(d.payload().capacity(), 1u << 20);
}

}  // namespace
}  // namespace ptp
}  // namespace platform
