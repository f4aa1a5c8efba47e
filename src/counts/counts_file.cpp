#include "counts/counts_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "vtl/error.h"

namespace vtl {
namespace {

constexpr char magic[8] = {'V', 'T', 'L', 'N', 'T', '0', '0', '1'};
constexpr std::uint64_t pair_bytes = 16;
constexpr std::uint64_t entry_bytes = 16;
// Fields go through the stream in blocks of this size (the stream buffers
// too); also the most storage taken ahead of the bytes when the size of the
// input is unknown.
// (The fuzz build makes it tiny, to cross block ends everywhere.)
#ifndef VANTREL_COUNTS_BLOCK_BYTES
#define VANTREL_COUNTS_BLOCK_BYTES 65536
#endif
constexpr std::size_t block_bytes = VANTREL_COUNTS_BLOCK_BYTES;
static_assert(block_bytes >= 16, "a block holds at least one entry");

// Written out byte by byte: compilers turn each into one load or store on a
// little-endian host and a byte swap elsewhere.
std::uint64_t decode_u64(const unsigned char* b) {
    return static_cast<std::uint64_t>(b[0]) | static_cast<std::uint64_t>(b[1]) << 8 |
           static_cast<std::uint64_t>(b[2]) << 16 | static_cast<std::uint64_t>(b[3]) << 24 |
           static_cast<std::uint64_t>(b[4]) << 32 | static_cast<std::uint64_t>(b[5]) << 40 |
           static_cast<std::uint64_t>(b[6]) << 48 | static_cast<std::uint64_t>(b[7]) << 56;
}

void encode_u64(std::uint64_t v, unsigned char* b) {
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
    b[4] = static_cast<unsigned char>(v >> 32);
    b[5] = static_cast<unsigned char>(v >> 40);
    b[6] = static_cast<unsigned char>(v >> 48);
    b[7] = static_cast<unsigned char>(v >> 56);
}

std::int64_t to_signed(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(u);
    return -static_cast<std::int64_t>(~u) - 1;
}

double double_of(std::uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

std::uint64_t bits_of(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return bits;
}

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, CloseFile>;

// Hands out the fields of a stream in order and knows how many bytes the
// stream still holds (when it can be measured).
class FieldReader {
public:
    FieldReader(std::FILE* file, const std::string& path)
        : file_(file), path_(path), buffer_(block_bytes) {
        measure();
    }

    [[noreturn]] void fail() const { throw Error("could not read " + path_); }

    void bytes(char* out, std::size_t n) {
        while (n > 0) {
            if (pos_ == end_ && !refill()) fail();
            const std::size_t take = std::min(n, end_ - pos_);
            std::memcpy(out, buffer_.data() + pos_, take);
            pos_ += take;
            consumed_ += take;
            out += take;
            n -= take;
        }
    }

    std::uint64_t u64() {
        if (end_ - pos_ >= 8) {
            const std::uint64_t v = decode_u64(buffer_.data() + pos_);
            pos_ += 8;
            consumed_ += 8;
            return v;
        }
        unsigned char b[8];
        bytes(reinterpret_cast<char*>(b), 8);
        return decode_u64(b);
    }
    std::int64_t i64() { return to_signed(u64()); }
    double f64() { return double_of(u64()); }

    // Whether the rest of the stream can hold `count` items of `width` bytes
    // (always true when its size is unknown).
    bool can_hold(std::uint64_t count, std::uint64_t width) const {
        if (!size_known_) return true;
        const std::uint64_t left = size_ > consumed_ ? size_ - consumed_ : 0;
        return count <= left / width;
    }

    // How many of `count` items (already passed by can_hold) to make room
    // for before reading them.
    std::size_t room_ahead(std::uint64_t count, std::uint64_t width) const {
        return static_cast<std::size_t>(size_known_ ? count : std::min(count, block_bytes / width));
    }

private:
    bool refill() {
        pos_ = 0;
        end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        return end_ > 0;
    }

    void measure() {
        const long start = std::ftell(file_);
        if (start < 0 || std::fseek(file_, 0, SEEK_END) != 0) {
            std::clearerr(file_);
            return;  // not seekable: grow as the bytes arrive
        }
        const long end = std::ftell(file_);
        if (std::fseek(file_, start, SEEK_SET) != 0) fail();
        if (end >= start) {
            size_known_ = true;
            size_ = static_cast<std::uint64_t>(end - start);
        }
    }

    std::FILE* file_;
    const std::string& path_;
    std::vector<unsigned char> buffer_;
    std::size_t pos_ = 0, end_ = 0;  // unread bytes of buffer_
    std::uint64_t consumed_ = 0;     // bytes handed out so far
    bool size_known_ = false;
    std::uint64_t size_ = 0;
};

// Collects fields into blocks for the stream. After the first short write it
// writes nothing more and remembers the failure.
class FieldWriter {
public:
    explicit FieldWriter(std::FILE* file) : file_(file), buffer_(block_bytes) {}

    void u64(std::uint64_t v) {
        if (buffer_.size() - used_ < 8) flush();
        encode_u64(v, buffer_.data() + used_);
        used_ += 8;
    }
    void f64(double d) { u64(bits_of(d)); }

    void bytes(const char* p, std::size_t n) {
        while (n > 0) {
            if (used_ == buffer_.size()) flush();
            const std::size_t take = std::min(n, buffer_.size() - used_);
            std::memcpy(buffer_.data() + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
    }

    bool finish() {
        flush();
        return ok_;
    }

private:
    void flush() {
        if (ok_ && used_ > 0 && std::fwrite(buffer_.data(), 1, used_, file_) != used_) ok_ = false;
        used_ = 0;
    }

    std::FILE* file_;
    std::vector<unsigned char> buffer_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

// A name of `length` bytes (already passed by can_hold), taken a block at a
// time so that storage never runs ahead of the bytes actually read.
void read_name(FieldReader& in, std::uint64_t length, std::string& name) {
    name.clear();
    while (name.size() < length) {
        const std::size_t old = name.size();
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length - old, block_bytes));
        name.resize(old + step);
        in.bytes(&name[old], step);
    }
}

}  // namespace

CountsStore read_counts(std::FILE* file, const std::string& path) {
    FieldReader in(file, path);
    char head[sizeof magic];
    in.bytes(head, sizeof head);
    if (std::memcmp(head, magic, sizeof magic) != 0) in.fail();
    const std::uint64_t stored_cap = in.u64();
    const std::int64_t group_records = in.i64();

    CountsStore store;
    std::string name;
    for (std::int64_t r = 0; r < group_records; ++r) {
        const std::int64_t length = in.i64();
        if (length < 0 || !in.can_hold(static_cast<std::uint64_t>(length), 1)) in.fail();
        read_name(in, static_cast<std::uint64_t>(length), name);
        const std::int32_t id = store.intern_group(name);
        const std::int64_t pairs = in.i64();
        if (pairs <= 0) continue;
        if (!in.can_hold(static_cast<std::uint64_t>(pairs), pair_bytes)) in.fail();
        store.reserve_pairs(id, in.room_ahead(static_cast<std::uint64_t>(pairs), pair_bytes));
        for (std::int64_t p = 0; p < pairs; ++p) {
            const double lon = in.f64();
            const double lat = in.f64();
            store.append_pair(id, LonLat{lon, lat});
        }
    }

    const std::int64_t entries = in.i64();
    if (entries < 0 || !in.can_hold(static_cast<std::uint64_t>(entries), entry_bytes)) in.fail();
    store.reserve_counts(in.room_ahead(static_cast<std::uint64_t>(entries), entry_bytes));
    // Entries go in by blocks, decoded from the block's bytes, so that the map
    // can look ahead within a block.
    const auto per_block = static_cast<std::size_t>(
        std::min<std::int64_t>(entries, static_cast<std::int64_t>(block_bytes / entry_bytes)));
    std::vector<unsigned char> raw(per_block * entry_bytes);
    std::vector<CountMap::Entry> block(per_block);
    for (std::int64_t left = entries; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(per_block)));
        in.bytes(reinterpret_cast<char*>(raw.data()), n * entry_bytes);
        for (std::size_t i = 0; i < n; ++i) {
            block[i].key = decode_u64(raw.data() + i * entry_bytes);
            block[i].count = double_of(decode_u64(raw.data() + i * entry_bytes + 8));
        }
        store.insert_counts(block.data(), n);
        left -= static_cast<std::int64_t>(n);
    }
    store.set_pair_cap(signed_half(static_cast<std::uint32_t>(stored_cap)));
    return store;
}

bool write_counts(const CountsStore& store, std::FILE* file) {
    FieldWriter out(file);
    out.bytes(magic, sizeof magic);
    out.u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(store.pair_cap())));
    out.u64(store.group_count());
    for (std::size_t g = 0; g < store.group_count(); ++g) {
        const std::string& name = store.group_name(g);
        out.u64(name.size());
        out.bytes(name.data(), name.size());
        const std::vector<LonLat>& points = store.points_of(g);
        out.u64(points.size());
        for (const LonLat& p : points) {
            out.f64(p.lon);
            out.f64(p.lat);
        }
    }
    out.u64(store.count_map().size());
    store.count_map().for_each([&out](std::uint64_t key, double count) {
        out.u64(key);
        out.f64(count);
    });
    return out.finish();
}

CountsStore load_counts_file(const std::string& path) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Error("cannot read " + path);
    return read_counts(file.get(), path);
}

void save_counts_file(const CountsStore& store, const std::string& path) {
    FileHandle file(std::fopen(path.c_str(), "wb"));
    if (!file) throw Error("cannot write " + path);
    const bool written = write_counts(store, file.get());
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) throw Error("could not write " + path);
}

}  // namespace vtl
