// Lua-table values: the small dynamic type system in which every message to
// and from the plug-in travels (nil, number, string, binary data, table), and
// their byte encoding on the pipes.
//
// Every value lives on the heap and has exactly one owner, which destroys it
// through the virtual destructor. A table owns all its keys and values.
//
// Encoding (all integers 32-bit little-endian, numbers IEEE 754 binary64
// little-endian, no padding):
//   nil     tag 1
//   number  tag 2, 8-byte value
//   string  tag 3, n = text length up to its first zero byte + 1, the text
//           and one zero byte
//   data    tag 4, n = byte count, n bytes
//   table   tag 5, c = entry count, c times (key, value), in key order
//
// Threads: values have no locks. A value is built and used by one thread at
// a time; hand a copy() to another thread.
#ifndef TZ_LUA_TABLE_AG_LUA_TE_H_
#define TZ_LUA_TABLE_AG_LUA_TE_H_

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>

// The kind of a value. The numbers are the kind tags of the encoding and the
// first key of the ordering.
enum AgLuaTableElementType : int32_t {
  kLuaNil = 1,
  kLuaNumber = 2,
  kLuaString = 3,
  kLuaData = 4,
  kLuaTable = 5,
};

// The deepest nesting of tables the decoder accepts: a table at this depth
// may hold no further table. Deeper input fails to decode (no recursion
// without bound on outside bytes).
constexpr int kAgLuaTEMaxNestingDepth = 200;

class AgLuaTE {
 public:
  // Ordering of values: by kind number first; within a kind as each kind
  // defines it (see the derived classes). The base answers false.
  virtual bool operator<(const AgLuaTE& rhs) const;
  virtual ~AgLuaTE();
  // Appends the value's encoding to `stream`. The base writes nothing.
  virtual void WriteToStream(std::ostream& stream) const;
  // The value as text: a string's text; empty for every other kind. Never
  // formats a number.
  virtual operator std::string() const;
  // The value as a number: a number's value; 0.0 for every other kind. Never
  // parses text.
  virtual operator double() const;
  // A new, deep and independent copy owned by the caller. Like every
  // allocation of a value, it throws std::bad_alloc when memory runs out.
  virtual AgLuaTE* copy() const = 0;

  AgLuaTableElementType GetType() const { return type_; }

  // Reads one encoded value from `stream` and returns a new value owned by
  // the caller. Returns null, having consumed an unspecified part of the
  // input and destroyed everything decoded so far, when:
  //   - the tag names no kind;
  //   - the input ends inside the value;
  //   - a data length is negative or larger than the bytes left, or a string
  //     length or table count is larger than the bytes left can hold (when
  //     the stream can tell how many are left);
  //   - any key or value inside a table fails;
  //   - tables nest deeper than kAgLuaTEMaxNestingDepth;
  //   - `stream` was already failed on entry.
  // Never reads more than the value's own bytes and never allocates more
  // than the input holds. Any thread (one stream per thread).
  static AgLuaTE* CreateFromStream(std::istream& stream);

  AgLuaTE(const AgLuaTE&) = delete;
  AgLuaTE& operator=(const AgLuaTE&) = delete;

 protected:
  explicit AgLuaTE(AgLuaTableElementType type) : type_(type) {}

  // Reads one value at nesting level `depth` (1 at the top).
  static AgLuaTE* CreateFromStream(std::istream& stream, int depth);

 private:
  const AgLuaTableElementType type_;
};

// The ordering object of a table's map: a virtual call on the left value.
struct Ltalte {
  bool operator()(const AgLuaTE* a, const AgLuaTE* b) const { return a->operator<(*b); }
};

// nil. All nils are equal to each other.
class AgLuaTENil : public AgLuaTE {
 public:
  AgLuaTENil() : AgLuaTE(kLuaNil) {}
  // A nil has no payload; nothing is read.
  explicit AgLuaTENil(std::istream& stream) : AgLuaTE(kLuaNil) {}
  ~AgLuaTENil() override;

  bool operator<(const AgLuaTE& rhs) const override;
  void WriteToStream(std::ostream& stream) const override;
  AgLuaTE* copy() const override;
};

// A binary64 number. Numbers order by value; NaNs are equal to each other and
// order after every other number, so that a NaN key keeps a table's order
// consistent.
class AgLuaTENumber : public AgLuaTE {
 public:
  explicit AgLuaTENumber(double in_value) : AgLuaTE(kLuaNumber), value_(in_value) {}
  // Reads the 8-byte value; on short input the stream is left failed.
  explicit AgLuaTENumber(std::istream& stream);
  ~AgLuaTENumber() override;

  bool operator<(const AgLuaTE& rhs) const override;
  void WriteToStream(std::ostream& stream) const override;
  operator double() const override { return value_; }
  AgLuaTE* copy() const override;

 private:
  double value_;
};

// An 8-bit string. Strings order as unsigned byte strings (a prefix comes
// first). The text may hold zero bytes; it is written only up to the first.
class AgLuaTEString : public AgLuaTE {
 public:
  explicit AgLuaTEString(const std::string& in_string) : AgLuaTE(kLuaString), text_(in_string) {}
  // The bytes of the zero-terminated `in_string`; null gives an empty text.
  explicit AgLuaTEString(const char* in_string);
  // UTF-16 text reduced to 8 bits by keeping the low byte of each code unit
  // (the same reduction the system applies to the camera's UTF-16 text), so
  // ASCII and Latin-1 text survive unchanged.
  explicit AgLuaTEString(const std::u16string& in_string);
  // Reads n and the text. n <= 0 gives an empty text and reads nothing
  // more; otherwise the text is the n bytes up to the first zero byte. On
  // short input the stream is left failed.
  explicit AgLuaTEString(std::istream& stream);
  ~AgLuaTEString() override;

  bool operator<(const AgLuaTE& rhs) const override;
  void WriteToStream(std::ostream& stream) const override;
  operator std::string() const override { return text_; }
  AgLuaTE* copy() const override;

  const std::string& GetString() const { return text_; }

 private:
  std::string text_;
};

// Binary data in a heap block owned by the value. Data values order by the
// address of their block (identity): two data values are never equal unless
// they are the same value. Every value has a block of its own, also at
// length 0, so that two empty data keys stay two entries.
class AgLuaTEData : public AgLuaTE {
 public:
  // A new value owned by the caller holding a copy of the `length` bytes at
  // `data_ptr`; null when `length` is negative or `data_ptr` is null with a
  // positive `length`. Throws std::bad_alloc when the block cannot be
  // allocated.
  static AgLuaTEData* Create(const void* data_ptr, int32_t length);
  // Reads n and n bytes into a new block in one block read. Leaves the
  // stream failed (the value then holds no bytes) when n is negative or
  // larger than the bytes left, on short input, or when no block can be
  // allocated.
  explicit AgLuaTEData(std::istream& stream);
  // Frees the block, then clears pointer and length.
  ~AgLuaTEData() override;

  bool operator<(const AgLuaTE& rhs) const override;
  void WriteToStream(std::ostream& stream) const override;
  AgLuaTE* copy() const override;

  const void* GetData() const { return data_; }
  int32_t GetLength() const { return length_; }

 private:
  // Copies `length` (>= 0) bytes from `data_ptr` (non-null when `length` is
  // positive) into a new block.
  AgLuaTEData(const void* data_ptr, int32_t length);

  char* data_ = nullptr;
  int32_t length_ = 0;
};

// A map from values to values, held in key order (Ltalte). Tables order by
// their own address (identity).
class AgLuaTETable : public AgLuaTE {
 public:
  AgLuaTETable() : AgLuaTE(kLuaTable) {}
  // Reads c and c entries (key, value). c <= 0 gives an empty table. A key
  // equal to an earlier one keeps the earlier key; its value replaces the
  // earlier value. On any failure the stream is left failed and the table
  // holds what was decoded so far (CreateFromStream then destroys it).
  explicit AgLuaTETable(std::istream& stream);
  // Destroys every key and every value, in key order (key, then value).
  ~AgLuaTETable() override;

  bool operator<(const AgLuaTE& rhs) const override;
  void WriteToStream(std::ostream& stream) const override;
  AgLuaTE* copy() const override;

  // Stores `value` under `key`, taking ownership of both; neither may belong
  // to a table already. An entry with an equal key is removed first and its
  // key and value destroyed. A null `value` is stored as a new nil; a null
  // `key` stores nothing (and `value` is destroyed).
  void Set(AgLuaTE* key, AgLuaTE* value);
  // Set with a new string key holding `key` (null: nothing stored, `value`
  // destroyed).
  void Set(const char* key, AgLuaTE* value);

  // The value stored under a key equal to `key`, or null. The result still
  // belongs to the table; `key` stays the caller's.
  AgLuaTE* ElementForKey(AgLuaTE* key) const;
  AgLuaTE* ElementForKey(std::string key) const;
  AgLuaTE* ElementForKey(const char* key) const;
  // The value under the number key `key` (as a double).
  AgLuaTE* ElementForKey(int32_t key) const;

  // Read-only walk over the entries in key order, and their count. For
  // printing and checking messages; the table stays unchanged.
  size_t EntryCount() const { return entries_.size(); }
  void ForEachEntry(const std::function<void(const AgLuaTE& key, const AgLuaTE& value)>& visit) const;

 private:
  friend class AgLuaTE;
  AgLuaTETable(std::istream& stream, int depth);
  void ReadEntries(std::istream& stream, int depth);

  std::map<AgLuaTE*, AgLuaTE*, Ltalte> entries_;
};

#endif  // TZ_LUA_TABLE_AG_LUA_TE_H_
