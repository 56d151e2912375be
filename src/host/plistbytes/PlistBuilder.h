// Append-only writer of plist bytes (layout in PlistFormat.h). Values go into the innermost open
// plist, array or dictionary; a collection's record is completed when it ends, so the bytes hold
// exactly the plists that were ended. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace plistbytes {

class PlistBuilder {
public:
    explicit PlistBuilder(size_t capacity);

    bool begin_plist();
    bool end_plist();
    bool begin_array();
    bool end_array();
    bool begin_dictionary();
    // The key of the next value of the open dictionary.
    bool add_key(const char *text, size_t length);
    bool end_dictionary();

    bool add_null();
    bool add_boolean(bool value);
    bool add_integer(int64_t value);
    bool add_real(double value);
    bool add_date(double absoluteTime);
    bool add_string(const char *text, size_t length);
    bool add_data(const void *bytes, size_t length);
    // Interned strings are stored once in the key area; every use refers to that entry.
    bool add_interned(const char *text, size_t length);
    bool add_raw_key(uint32_t keyId);
    bool add_raw_key_with_string(uint32_t keyId, const char *text, size_t length);

    // The container of every ended plist; stays valid until the next change.
    const uint8_t *bytes();
    size_t length() const;
    size_t plist_count() const { return roots_.size(); }
    bool failed() const { return failed_; }
    void set_failed() { failed_ = true; }
    size_t depth() const { return depth_; }

private:
    struct Ref {
        uint32_t word;
        uint8_t tag;
    };
    struct Element {
        uint32_t key;
        Ref value;
    };
    enum class Kind : uint8_t { Plist, Array, Dictionary };
    struct Frame {
        Kind kind = Kind::Plist;
        uint32_t record = 0;  // offset of the collection record
        bool hasRoot = false;
        bool hasKey = false;
        uint32_t key = 0;
        Ref root{0, 0};
        std::vector<Ref> refs;
        std::vector<Element> elements;
    };

    bool can_add() const;
    bool push_ref(Ref ref);
    bool add_stored_fixed(uint8_t tag, const void *value);
    bool add_stored_bytes(uint8_t tag, const void *bytes, size_t length);
    bool reserve_objects(size_t more);
    bool open_frame(Kind kind);
    Frame &top() { return frames_[depth_ - 1]; }
    const Frame &top() const { return frames_[depth_ - 1]; }
    // Offset of text's key-area entry, adding it when new; UINT32_MAX when it cannot be stored.
    uint32_t intern(const char *text, size_t length);
    void unfinalize();
    bool fail();

    std::vector<uint8_t> buf_;   // header and object area; the tail is appended by bytes()
    std::vector<uint8_t> keys_;  // key area
    std::unordered_map<std::string, uint32_t> interned_;
    std::unordered_map<uint32_t, uint32_t> keyIds_;  // raw key id -> key-area offset
    std::vector<Frame> frames_;                      // frames_[0, depth_) are open
    size_t depth_ = 0;
    std::vector<Ref> roots_;
    size_t objectEnd_;
    bool finalized_ = false;
    bool failed_ = false;
    std::vector<uint32_t> slotScratch_;
};

// Slot hash of dictionary keys (lookup2, seed 0); the container reader looks keys up with it too.
uint32_t key_hash(const char *key, size_t length);

}  // namespace plistbytes
