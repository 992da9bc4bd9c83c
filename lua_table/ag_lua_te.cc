/*
 * Turns values into tagged little-endian bytes and back, and gives each kind the ordering that
 * table keys depend on. Decoding starts in CreateFromStream, which reads a tag and hands the
 * stream to that kind's constructor; a table's constructor calls back into CreateFromStream one
 * level deeper for each key and value. A constructor cannot return an error, so failure travels in
 * the stream's failbit, which CreateFromStream tests before it gives the value away. Claimed
 * lengths and counts are held against the bytes left, where the stream can tell, before memory is
 * taken for them. Writing and copying recurse through tables in the same way.
 */
#include "lua_table/ag_lua_te.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "lua_table/bytestreambuf.h"

#include "platform/byte_order.h"
namespace {

// Read in pieces of this size when the stream cannot say how many bytes are
// left, so that a claimed length never allocates more than has arrived.
constexpr int64_t kUnknownSizeChunk = 64 * 1024;

void PutFixed32(std::ostream& stream, uint32_t v) {
  uint8_t b[4];
  platform::PutLe32(b, v);
  stream.write(reinterpret_cast<const char*>(b), 4);
}

// Moves the bit pattern through an integer and shifts out the low byte first, so the result does
// not depend on the host's byte order. 1.0 has the bits 0x3FF0000000000000 and goes out as six
// zero bytes, then F0, then 3F.
void PutDouble(std::ostream& stream, double d) {
  uint64_t v;
  std::memcpy(&v, &d, sizeof(v));
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  stream.write(b, 8);
}

// Reads a little-endian 32-bit signed integer; false (stream failed) on short
// input.
bool GetFixed32(std::istream& stream, int32_t* out) {
  unsigned char b[4];
  if (!stream.read(reinterpret_cast<char*>(b), 4)) return false;
  uint32_t v = platform::GetLe32(b);
  *out = static_cast<int32_t>(v);
  return true;
}

// Leaves *out untouched on short input, so the caller's initial value stands.
bool GetDouble(std::istream& stream, double* out) {
  unsigned char b[8];
  if (!stream.read(reinterpret_cast<char*>(b), 8)) return false;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  std::memcpy(out, &v, sizeof(v));
  return true;
}

// Bytes between the stream's read position and its end, or -1 when the
// stream cannot tell (it does not seek).
int64_t BytesLeft(std::istream& stream) {
  std::streambuf* buf = stream.rdbuf();
  if (buf == nullptr) return -1;
  // This buffer is asked directly; other kinds have to be probed by seeking.
  if (auto* bytes = dynamic_cast<Bytestreambuf*>(buf)) return bytes->BytesLeft();
  using Pos = std::streambuf::pos_type;
  Pos here = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (here == Pos(-1)) return -1;
  Pos end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  // Finding the end moved the read position, so it is put back before the result is judged;
  // otherwise the next read would start at the end of the input.
  buf->pubseekpos(here, std::ios_base::in);
  if (end == Pos(-1) || end < here) return -1;
  return static_cast<int64_t>(end - here);
}

// Reads exactly `n` bytes into `out` (replacing its contents). Allocates no
// more than the stream can hold: checks `n` against the bytes left when the
// stream can tell, and otherwise grows `out` only as bytes arrive. False,
// with the stream failed, on short input.
bool ReadBytes(std::istream& stream, int64_t n, std::string* out) {
  out->clear();
  int64_t left = BytesLeft(stream);
  if (left >= 0) {
    // This must come before the resize: a claimed length of 2 GB with ten bytes left fails here
    // without allocating.
    if (n > left) {
      stream.setstate(std::ios_base::failbit);
      return false;
    }
    out->resize(static_cast<size_t>(n));
    return n == 0 || static_cast<bool>(stream.read(&(*out)[0], n));
  }
  // With n = 150000 the pieces are 65536, 65536 and 18928 bytes. A stream that ends early costs at
  // most one piece more than what arrived, and leaves a partly filled string that the callers
  // discard.
  while (n > 0) {
    int64_t piece = n < kUnknownSizeChunk ? n : kUnknownSizeChunk;
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(piece));
    if (!stream.read(&(*out)[at], piece)) return false;
    n -= piece;
  }
  return true;
}

// Kind order first: true/false when the kinds differ, otherwise sets *same.
bool KindLess(const AgLuaTE& a, const AgLuaTE& b, bool* same) {
  *same = a.GetType() == b.GetType();
  // The result counts only when *same is false; for equal kinds the caller goes on to compare
  // contents.
  return a.GetType() < b.GetType();
}

}  // namespace

// --- AgLuaTE ---

AgLuaTE::~AgLuaTE() = default;
bool AgLuaTE::operator<(const AgLuaTE& rhs) const { return false; }
void AgLuaTE::WriteToStream(std::ostream& stream) const {}
AgLuaTE::operator std::string() const { return std::string(); }
AgLuaTE::operator double() const { return 0.0; }

AgLuaTE* AgLuaTE::CreateFromStream(std::istream& stream) { return CreateFromStream(stream, 1); }

AgLuaTE* AgLuaTE::CreateFromStream(std::istream& stream, int depth) {
  if (!stream) return nullptr;
  int32_t tag;
  if (!GetFixed32(stream, &tag)) return nullptr;
  std::unique_ptr<AgLuaTE> value;
  switch (tag) {
    case kLuaNil:
      value.reset(new AgLuaTENil(stream));
      break;
    case kLuaNumber:
      value.reset(new AgLuaTENumber(stream));
      break;
    case kLuaString:
      value.reset(new AgLuaTEString(stream));
      break;
    case kLuaData:
      value.reset(new AgLuaTEData(stream));
      break;
    case kLuaTable:
      // A table at depth 200 is still read, and its entries are decoded at depth 201, where
      // numbers, strings, data and nils pass but another table is refused here.
      if (depth > kAgLuaTEMaxNestingDepth) {
        stream.setstate(std::ios_base::failbit);
        return nullptr;
      }
      value.reset(new AgLuaTETable(stream, depth));
      break;
    default:
      // The stream is not marked failed for an unknown tag; only the null result tells, which is
      // why ReadEntries sets failbit itself.
      return nullptr;
  }
  // The value exists even when its constructor ran out of input. Returning null here lets the
  // unique_ptr destroy it along with whatever it had decoded.
  if (stream.fail()) return nullptr;
  return value.release();
}

// --- AgLuaTENil ---

AgLuaTENil::~AgLuaTENil() = default;

bool AgLuaTENil::operator<(const AgLuaTE& rhs) const {
  bool same;
  bool less = KindLess(*this, rhs, &same);
  return same ? false : less;
}

void AgLuaTENil::WriteToStream(std::ostream& stream) const { PutFixed32(stream, kLuaNil); }

AgLuaTE* AgLuaTENil::copy() const { return new AgLuaTENil(); }

// --- AgLuaTENumber ---

AgLuaTENumber::AgLuaTENumber(std::istream& stream) : AgLuaTE(kLuaNumber), value_(0.0) {
  GetDouble(stream, &value_);
}

AgLuaTENumber::~AgLuaTENumber() = default;

bool AgLuaTENumber::operator<(const AgLuaTE& rhs) const {
  bool same;
  bool less = KindLess(*this, rhs, &same);
  if (!same) return less;
  double a = value_;
  double b = static_cast<const AgLuaTENumber&>(rhs).value_;
  // NaNs sort after all other numbers and are equal to each other: a strict
  // weak order even for NaN keys.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  // 0.0 and -0.0 are equal here, so as table keys they name the same entry.
  return a < b;
}

void AgLuaTENumber::WriteToStream(std::ostream& stream) const {
  PutFixed32(stream, kLuaNumber);
  PutDouble(stream, value_);
}

AgLuaTE* AgLuaTENumber::copy() const { return new AgLuaTENumber(value_); }

// --- AgLuaTEString ---

AgLuaTEString::AgLuaTEString(const char* in_string)
    : AgLuaTE(kLuaString), text_(in_string != nullptr ? in_string : "") {}

AgLuaTEString::AgLuaTEString(const std::u16string& in_string) : AgLuaTE(kLuaString) {
  text_.reserve(in_string.size());
  // The unit 0x0141 becomes 0x41, the letter A. A unit such as 0x0100 becomes a zero byte, and
  // WriteToStream ends the text there.
  for (char16_t unit : in_string) text_.push_back(static_cast<char>(unit & 0xFF));
}

AgLuaTEString::AgLuaTEString(std::istream& stream) : AgLuaTE(kLuaString) {
  int32_t n;
  if (!GetFixed32(stream, &n)) return;
  if (n <= 0) return;
  if (!ReadBytes(stream, n, &text_)) {
    text_.clear();
    return;
  }
  // All n bytes are already consumed, so the stream stands at the next value even when the text is
  // cut short: six bytes holding ab, zero, cd, zero give the text ab.
  size_t end = text_.find('\0');
  if (end != std::string::npos) text_.resize(end);
}

AgLuaTEString::~AgLuaTEString() = default;

bool AgLuaTEString::operator<(const AgLuaTE& rhs) const {
  bool same;
  bool less = KindLess(*this, rhs, &same);
  if (!same) return less;
  // char_traits<char>::compare compares bytes as unsigned values.
  return text_.compare(static_cast<const AgLuaTEString&>(rhs).text_) < 0;
}

void AgLuaTEString::WriteToStream(std::ostream& stream) const {
  size_t len = text_.find('\0');
  if (len == std::string::npos) len = text_.size();
  // Keeps len + 1 within a signed 32-bit integer, which is how the reader takes the length.
  if (len > static_cast<size_t>(INT32_MAX - 1)) len = INT32_MAX - 1;
  PutFixed32(stream, kLuaString);
  // The length counts the closing zero byte: ab is written with length 3, an empty text with
  // length 1.
  PutFixed32(stream, static_cast<uint32_t>(len + 1));
  stream.write(text_.data(), static_cast<std::streamsize>(len));
  stream.put('\0');
}

AgLuaTE* AgLuaTEString::copy() const { return new AgLuaTEString(text_); }

// --- AgLuaTEData ---

AgLuaTEData* AgLuaTEData::Create(const void* data_ptr, int32_t length) {
  if (length < 0 || (length > 0 && data_ptr == nullptr)) return nullptr;
  return new AgLuaTEData(data_ptr, length);
}

AgLuaTEData::AgLuaTEData(const void* data_ptr, int32_t length) : AgLuaTE(kLuaData) {
  // At least one byte, so that every data value has a block (and an
  // identity) of its own.
  data_ = new char[length > 0 ? length : 1];
  if (length > 0) std::memcpy(data_, data_ptr, static_cast<size_t>(length));
  length_ = length;
}

AgLuaTEData::AgLuaTEData(std::istream& stream) : AgLuaTE(kLuaData) {
  int32_t n;
  if (!GetFixed32(stream, &n)) return;
  if (n < 0) {
    stream.setstate(std::ios_base::failbit);
    return;
  }
  int64_t left = BytesLeft(stream);
  if (left >= 0) {
    // One block read straight into the value's own block.
    if (n > left) {
      stream.setstate(std::ios_base::failbit);
      return;
    }
    // The non-throwing form turns a lack of memory into a failed stream, so outside input with a
    // large length makes decoding return null instead of throwing.
    data_ = new (std::nothrow) char[n > 0 ? n : 1];
    if (data_ == nullptr) {
      stream.setstate(std::ios_base::failbit);
      return;
    }
    if (n > 0 && !stream.read(data_, n)) {
      delete[] data_;
      data_ = nullptr;
      return;
    }
    // Set only once the bytes are in place, so on every failure above the length stays 0 and the
    // value can still be destroyed normally.
    length_ = n;
    return;
  }
  // The size left is unknown, so the bytes are gathered in a growing string first, and the value's
  // block is allocated only after all n have arrived.
  std::string bytes;
  if (!ReadBytes(stream, n, &bytes)) return;
  data_ = new (std::nothrow) char[n > 0 ? n : 1];
  if (data_ == nullptr) {
    stream.setstate(std::ios_base::failbit);
    return;
  }
  if (n > 0) std::memcpy(data_, bytes.data(), static_cast<size_t>(n));
  length_ = n;
}

AgLuaTEData::~AgLuaTEData() {
  delete[] data_;
  data_ = nullptr;
  length_ = 0;
}

bool AgLuaTEData::operator<(const AgLuaTE& rhs) const {
  bool same;
  bool less = KindLess(*this, rhs, &same);
  if (!same) return less;
  // std::less gives a total order even for pointers into unrelated blocks, which the built-in
  // comparison does not promise. A copy has a new block, so data keys may come in another order in
  // a copied table.
  return std::less<const char*>()(data_, static_cast<const AgLuaTEData&>(rhs).data_);
}

void AgLuaTEData::WriteToStream(std::ostream& stream) const {
  PutFixed32(stream, kLuaData);
  PutFixed32(stream, static_cast<uint32_t>(length_));
  if (length_ > 0) stream.write(data_, length_);
}

AgLuaTE* AgLuaTEData::copy() const { return new AgLuaTEData(data_, length_); }

// --- AgLuaTETable ---

AgLuaTETable::AgLuaTETable(std::istream& stream) : AgLuaTE(kLuaTable) { ReadEntries(stream, 1); }

AgLuaTETable::AgLuaTETable(std::istream& stream, int depth) : AgLuaTE(kLuaTable) {
  ReadEntries(stream, depth);
}

void AgLuaTETable::ReadEntries(std::istream& stream, int depth) {
  int32_t count;
  if (!GetFixed32(stream, &count)) return;
  if (count <= 0) return;
  // Every entry is at least a key tag and a value tag.
  int64_t left = BytesLeft(stream);
  // A tag takes 4 bytes, so an entry takes at least 8: with 20 bytes left, 20 / 8 = 2, and a count
  // of 3 is refused. Dividing avoids the overflow that multiplying a 32-bit count could cause.
  if (left >= 0 && count > left / 8) {
    stream.setstate(std::ios_base::failbit);
    return;
  }
  for (int32_t i = 0; i < count; ++i) {
    std::unique_ptr<AgLuaTE> key(CreateFromStream(stream, depth + 1));
    if (!key) {
      // Passes the failure up: the enclosing CreateFromStream looks only at the stream, and an
      // unknown tag would otherwise go unnoticed.
      stream.setstate(std::ios_base::failbit);
      return;
    }
    std::unique_ptr<AgLuaTE> value(CreateFromStream(stream, depth + 1));
    if (!value) {
      stream.setstate(std::ios_base::failbit);
      return;
    }
    auto it = entries_.find(key.get());
    if (it != entries_.end()) {
      // The earlier key stays; the later value replaces the earlier one.
      delete it->second;
      // The map now owns the new value, while the duplicate key stays with its unique_ptr and is
      // destroyed at the end of this round.
      it->second = value.release();
    } else {
      // The pointers are released only after the insertion, so if emplace throws, the key and
      // value are still freed.
      entries_.emplace(key.get(), value.get());
      key.release();
      value.release();
    }
  }
}

AgLuaTETable::~AgLuaTETable() {
  for (auto& entry : entries_) {
    delete entry.first;
    delete entry.second;
  }
  // The map still holds dangling keys at this point; clearing does not compare them, but a lookup
  // would.
  entries_.clear();
}

bool AgLuaTETable::operator<(const AgLuaTE& rhs) const {
  bool same;
  bool less = KindLess(*this, rhs, &same);
  if (!same) return less;
  return std::less<const AgLuaTE*>()(this, &rhs);
}

void AgLuaTETable::WriteToStream(std::ostream& stream) const {
  PutFixed32(stream, kLuaTable);
  PutFixed32(stream, static_cast<uint32_t>(entries_.size()));
  for (const auto& entry : entries_) {
    entry.first->WriteToStream(stream);
    entry.second->WriteToStream(stream);
  }
}

AgLuaTE* AgLuaTETable::copy() const {
  std::unique_ptr<AgLuaTETable> result(new AgLuaTETable());
  for (const auto& entry : entries_) {
    std::unique_ptr<AgLuaTE> key(entry.first->copy());
    AgLuaTE* value = entry.second->copy();
    result->Set(key.release(), value);
  }
  return result.release();
}

void AgLuaTETable::Set(AgLuaTE* key, AgLuaTE* value) {
  if (key == nullptr) {
    delete value;
    return;
  }
  // Together with ReadEntries, which rejects null values, this keeps every stored value non-null,
  // so writing, copying and visiting dereference without a check.
  if (value == nullptr) value = new AgLuaTENil();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // Both pointers are saved first because erase invalidates the iterator, and the old key is
    // deleted only once the map no longer refers to it. Unlike in ReadEntries, the new key object
    // replaces the old one.
    AgLuaTE* old_key = it->first;
    AgLuaTE* old_value = it->second;
    entries_.erase(it);
    // When the caller passes the very pointer already stored, it must survive, since it is
    // inserted again below.
    if (old_key != key) delete old_key;
    if (old_value != value) delete old_value;
  }
  entries_.emplace(key, value);
}

void AgLuaTETable::Set(const char* key, AgLuaTE* value) {
  if (key == nullptr) {
    delete value;
    return;
  }
  Set(new AgLuaTEString(key), value);
}

AgLuaTE* AgLuaTETable::ElementForKey(AgLuaTE* key) const {
  if (key == nullptr) return nullptr;
  // Equality means that neither key orders before the other, so a data or table key is found only
  // through the same object, never through a copy.
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

AgLuaTE* AgLuaTETable::ElementForKey(std::string key) const {
  AgLuaTEString lookup(key);
  return ElementForKey(&lookup);
}

AgLuaTE* AgLuaTETable::ElementForKey(const char* key) const {
  if (key == nullptr) return nullptr;
  AgLuaTEString lookup(key);
  return ElementForKey(&lookup);
}

AgLuaTE* AgLuaTETable::ElementForKey(int32_t key) const {
  // A double holds every 32-bit integer exactly. Key 5 finds the number 5.0 but not the string 5,
  // because the kinds differ.
  AgLuaTENumber lookup(static_cast<double>(key));
  return ElementForKey(&lookup);
}

void AgLuaTETable::ForEachEntry(
    const std::function<void(const AgLuaTE& key, const AgLuaTE& value)>& visit) const {
  for (const auto& entry : entries_) visit(*entry.first, *entry.second);
}
