#include "bridge/dconf_database.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "eventloop/owned_fd.h"
#include "platform/files.h"

namespace bridge {

namespace {

// The file: a header (signature "GVariant", version 0, options, the root table's start and
// end), then the root hash table: a count of bloom filter words (its top five bits are the
// filter's shift), a count of buckets, the filter, the buckets (the index of each bucket's
// first item) and the items. An item names its key by the part of it that follows its parent
// item's key. All numbers are little-endian.
constexpr size_t kHeaderSize = 24;
constexpr size_t kItemSize = 24;
constexpr uint32_t kNoParent = 0xffffffffu;

class Database {
public:
    explicit Database(std::string_view bytes) : bytes_(bytes) {}

    bool open() {
        if (bytes_.size() < kHeaderSize) return false;
        // The signature reads "GVariant" when the file's values are in this machine's byte order
        // and "raVGtnai" when in the other; a boolean's single byte reads the same either way.
        const std::string_view signature = bytes_.substr(0, 8);
        if ((signature != "GVariant" && signature != "raVGtnai") || u32(8) != 0) return false;
        uint32_t start = u32(16), end = u32(20);
        if (start > end || end > bytes_.size() || start % 4 != 0 || end - start < 8) return false;
        const uint64_t bloomWords = u32(start) & ((1u << 27) - 1);
        const uint64_t buckets = u32(start + 4);
        const uint64_t tables = 8 + 4 * bloomWords + 4 * buckets;
        if (tables > end - start || (end - start - tables) % kItemSize != 0) return false;
        buckets_ = start + 8 + 4 * bloomWords;
        bucketCount_ = static_cast<uint32_t>(buckets);
        items_ = start + tables;
        itemCount_ = static_cast<uint32_t>((end - start - tables) / kItemSize);
        return true;
    }

    // The item whose whole key is `key` and whose type is a value ('v'), found as dconf finds
    // it: through the bucket its hash falls in.
    std::optional<size_t> findValue(std::string_view key) const {
        if (bucketCount_ == 0 || itemCount_ == 0) return std::nullopt;
        uint32_t hash = 5381;
        for (char c : key) hash = hash * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        const uint32_t bucket = hash % bucketCount_;
        uint32_t item = u32(buckets_ + 4 * size_t{bucket});
        uint32_t last = itemCount_;
        if (bucket + 1 < bucketCount_) last = std::min(last, u32(buckets_ + 4 * size_t{bucket + 1}));
        for (; item < last; ++item) {
            const size_t at = items_ + kItemSize * size_t{item};
            if (u32(at) == hash && hasKey(item, key) && bytes_[at + 14] == 'v') return at;
        }
        return std::nullopt;
    }

    // The value of the item at `at` when it is a serialised variant holding a boolean: its
    // one byte, a zero separator, then the type "b".
    std::optional<bool> booleanAt(size_t at) const {
        const uint32_t start = u32(at + 16), end = u32(at + 20);
        if (start > end || end > bytes_.size() || start % 8 != 0) return std::nullopt;
        const std::string_view variant = bytes_.substr(start, end - start);
        if (variant.size() != 3 || variant[1] != '\0' || variant[2] != 'b') return std::nullopt;
        if (variant[0] != 0 && variant[0] != 1) return std::nullopt;
        return variant[0] == 1;
    }

private:
    uint32_t u32(size_t at) const {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data() + at);
        return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    }
    uint16_t u16(size_t at) const {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data() + at);
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }

    // True when item `index`'s own part ends `key` and its parents spell the rest. Each step
    // takes at least one byte off the key, so a loop of parents ends.
    bool hasKey(uint32_t index, std::string_view key) const {
        for (;;) {
            const size_t at = items_ + kItemSize * size_t{index};
            const uint32_t start = u32(at + 8);
            const uint16_t size = u16(at + 12);
            if (size_t{start} + size > bytes_.size() || size > key.size()) return false;
            if (bytes_.substr(start, size) != key.substr(key.size() - size)) return false;
            key.remove_suffix(size);
            const uint32_t parent = u32(at + 4);
            if (key.empty() && parent == kNoParent) return true;
            if (parent >= itemCount_ || size == 0) return false;
            index = parent;
        }
    }

    std::string_view bytes_;
    size_t buckets_ = 0;
    uint32_t bucketCount_ = 0;
    size_t items_ = 0;
    uint32_t itemCount_ = 0;
};

// A regular file mapped read-only while this lives. dconf's writer replaces the database by
// renaming a new file over it and never writes into one in place, so a mapped database does
// not shrink under its reader; every dconf client maps it the same way.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        // O_NONBLOCK: opening a FIFO must not wait for a writer. The type is judged on what
        // was opened, not on an earlier look at the path.
        const eventloop::OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return;
        struct stat status;
        if (fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<uint64_t>(status.st_size) <= std::numeric_limits<size_t>::max()) {
            regular_ = true;
            size_ = static_cast<size_t>(status.st_size);
            // An empty file cannot be mapped; it reads as no database all the same.
            if (size_ > 0) data_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        }
    }
    ~MappedFile() {
        if (data_ != MAP_FAILED) munmap(data_, size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::optional<std::string_view> bytes() const {
        if (!regular_ || (size_ > 0 && data_ == MAP_FAILED)) return std::nullopt;
        if (size_ == 0) return std::string_view();
        return std::string_view(static_cast<const char*>(data_), size_);
    }

private:
    bool regular_ = false;
    size_t size_ = 0;
    void* data_ = MAP_FAILED;
};

}  // namespace

std::optional<bool> dconfBoolean(std::string_view database, std::string_view key) {
    Database db(database);
    if (!db.open()) return std::nullopt;
    auto item = db.findValue(key);
    if (!item) return std::nullopt;
    return db.booleanAt(*item);
}

std::optional<bool> dconfBooleanInFile(const std::string& path, std::string_view key) {
    // Reading a database whole costs less than mapping it (a tenth of the time for the usual
    // few kilobytes, and as much at a megabyte), up to the size platform::readWholeFile takes;
    // a larger one is mapped, so that its size costs nothing.
    if (std::optional<std::string> bytes = platform::readWholeFile(path)) return dconfBoolean(*bytes, key);
    const MappedFile file(path);
    const std::optional<std::string_view> bytes = file.bytes();
    return bytes ? dconfBoolean(*bytes, key) : std::nullopt;
}

namespace {

// The width of the framing offsets of a container whose contents take `size` bytes and that
// ends with `count` offsets: the narrowest that can point anywhere in the whole.
size_t offsetWidth(size_t size, size_t count) {
    if (size + count <= 0xff) return 1;
    if (size + 2 * count <= 0xffff) return 2;
    if (size + 4 * count <= 0xffffffffu) return 4;
    return 8;
}

void appendOffset(std::string& bytes, uint64_t offset, size_t width) {
    // In this machine's byte order, as GVariant stores numbers.
    char native[sizeof offset];
    if (width == 1) {
        bytes += static_cast<char>(offset);
    } else if (width == 2) {
        const auto narrow = static_cast<uint16_t>(offset);
        std::memcpy(native, &narrow, width);
        bytes.append(native, width);
    } else if (width == 4) {
        const auto narrow = static_cast<uint32_t>(offset);
        std::memcpy(native, &narrow, width);
        bytes.append(native, width);
    } else {
        std::memcpy(native, &offset, width);
        bytes.append(native, width);
    }
}

}  // namespace

std::string dconfChangeset(std::string_view key, bool value) {
    // The one entry {smv}: the key and its zero, padding to the variant's 8-byte alignment, the
    // maybe holding the variant (the boolean's byte, a zero, its type "b"; then the maybe's own
    // zero), and last the offset where the key ends, the entry's only framing offset.
    std::string entry(key);
    entry += '\0';
    const size_t keyEnd = entry.size();
    entry.resize((entry.size() + 7) / 8 * 8, '\0');
    entry += static_cast<char>(value ? 1 : 0);
    entry.append("\0b\0", 3);
    appendOffset(entry, keyEnd, offsetWidth(entry.size(), 1));
    // The array of that one entry: the entry, then the offset where it ends.
    std::string changeset = entry;
    appendOffset(changeset, entry.size(), offsetWidth(changeset.size(), 1));
    return changeset;
}

std::string dconfUserDatabasePath(const char* xdgConfigHome, const char* home, const std::string& passwordHome) {
    if (xdgConfigHome && xdgConfigHome[0] == '/') return std::string(xdgConfigHome) + "/dconf/user";
    if (home && *home) return std::string(home) + "/.config/dconf/user";
    return passwordHome + "/.config/dconf/user";
}

}  // namespace bridge
