#include "counts/counts_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "counts/hash_seed.h"
#include "vtl/error.h"
#include "vtl/interrupt.h"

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
        if (r % poll_stride == 0) poll_interrupt();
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
    // A count of a group that the file does not define would later be taken
    // by whichever group gets that id.
    const std::uint64_t groups = store.group_count();
    for (std::int64_t left = entries; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(per_block)));
        poll_interrupt();
        in.bytes(reinterpret_cast<char*>(raw.data()), n * entry_bytes);
        for (std::size_t i = 0; i < n; ++i) {
            block[i].key = decode_u64(raw.data() + i * entry_bytes);
            block[i].count = double_of(decode_u64(raw.data() + i * entry_bytes + 8));
            if (block[i].key >> 32 >= groups) in.fail();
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

namespace {

// The file system calls of an atomic save, POSIX or Windows.
#ifdef _WIN32
using Stat = struct _stat64;
bool stat_path(const std::string& p, Stat& st) { return _stat64(p.c_str(), &st) == 0; }
bool is_link(const Stat&) { return false; }  // links are not followed here
bool read_link(const std::string&, std::string&) { return false; }
bool is_regular(const Stat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
bool is_absolute(const std::string& p) {
    return (!p.empty() && (p[0] == '/' || p[0] == '\\')) || (p.size() > 1 && p[1] == ':');
}
std::string folder_of(const std::string& p) {
    const std::size_t cut = p.find_last_of("/\\:");
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}
bool may_write(const std::string& p) { return _access(p.c_str(), 2) == 0; }
int create_exclusive(const std::string& name, bool) {
    return _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}
std::FILE* open_stream(int fd) { return _fdopen(fd, "wb"); }
void close_fd(int fd) { _close(fd); }
int file_number(std::FILE* f) { return _fileno(f); }
bool sync_fd(int fd) { return _commit(fd) == 0; }
void keep_owner_and_mode(std::FILE*, const Stat&) {}
bool rename_over(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
void sync_folder(const std::string&) {}
void remove_file(const std::string& p) { _unlink(p.c_str()); }
unsigned long process_id() { return static_cast<unsigned long>(_getpid()); }
#else
using Stat = struct stat;
bool stat_path(const std::string& p, Stat& st) { return ::lstat(p.c_str(), &st) == 0; }
bool is_link(const Stat& st) { return S_ISLNK(st.st_mode); }
bool read_link(const std::string& p, std::string& link) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink(p.c_str(), buffer.data(), buffer.size());
        if (n < 0) return false;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            link.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (buffer.size() >= (std::size_t{1} << 20)) return false;
        buffer.resize(2 * buffer.size());
    }
}
bool is_regular(const Stat& st) { return S_ISREG(st.st_mode); }
bool is_absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }
std::string folder_of(const std::string& p) {
    const std::size_t cut = p.rfind('/');
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}
bool may_write(const std::string& p) { return ::access(p.c_str(), W_OK) == 0; }
// Private until it holds the replaced file's mode; a new file gets what
// fopen() would give it.
int create_exclusive(const std::string& name, bool replacing) {
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
}
std::FILE* open_stream(int fd) { return ::fdopen(fd, "wb"); }
void close_fd(int fd) { ::close(fd); }
int file_number(std::FILE* f) { return ::fileno(f); }
// EINVAL: the file system keeps no data to flush.
bool sync_fd(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }
// The owner where the caller may give it away (as root), and the mode where
// the file system keeps modes (not on FAT, say, which gives every file one
// mode). Either failing leaves the file private to the caller.
void keep_owner_and_mode(std::FILE* f, const Stat& st) {
    const int fd = ::fileno(f);
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // not ours to give away
    }
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
        // keeps the private mode it was made with
    }
}
bool rename_over(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}
// Makes the rename itself last; a file system that cannot is no failure.
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::fsync(fd) != 0) {
        // the file is in place either way
    }
    ::close(fd);
}
void remove_file(const std::string& p) { ::unlink(p.c_str()); }
unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }
#endif

// "<target>.tmp-" and six letters or digits. A very long file name is cut
// (at a character boundary) so that the temporary name still fits.
std::string temp_name(const std::string& target, int attempt) {
    static std::uint64_t counter = 0;
    // Only needs to differ between saves and processes: creation is exclusive.
    std::uint64_t r = address_seed(&counter) ^ static_cast<std::uint64_t>(process_id()) << 32 ^
                      static_cast<std::uint64_t>(std::time(nullptr)) ^
                      (++counter + static_cast<std::uint64_t>(attempt)) * 0x9e3779b97f4a7c15ULL;
    r ^= r >> 31;
    r *= 0xbf58476d1ce4e5b9ULL;
    r ^= r >> 29;
    const std::size_t base = target.size() - folder_of(target).size();
    std::string name = target;
    if (base > 200) {
        std::size_t keep = target.size() - base + 200;
        while (keep > target.size() - base && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80)
            --keep;
        name.resize(keep);
    }
    name += ".tmp-";
    const char* digits = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < 6; ++i, r /= 36) name += digits[r % 36];
    return name;
}

}  // namespace

CountsStore load_counts_file(const std::string& path) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) throw Error("cannot read " + path);
    return read_counts(file.get(), path);
}

namespace {

// Where a save goes. A link is followed to the file it names, so the link
// stays a link; only a regular file (or none yet) is replaced through a
// temporary file, a device or a pipe is written in place.
struct Target {
    std::string path;     // after following links
    bool in_place = false;
    bool exists = false;
    Stat stat{};          // of the existing file
};

bool resolve_target(const std::string& path, Target& target) {
    std::string p = path;
    for (int hops = 0; hops <= 40; ++hops) {
        Stat st;
        if (!stat_path(p, st)) {
            if (errno != ENOENT) return false;
            target.path = p;  // a new file, also behind a dangling link
            return true;
        }
        if (is_link(st)) {
            std::string link;
            if (!read_link(p, link)) return false;
            p = is_absolute(link) ? link : folder_of(p) + link;
            continue;
        }
        target.path = p;
        target.exists = true;
        target.in_place = !is_regular(st);
        target.stat = st;
        return true;
    }
    return false;  // a loop of links
}

// The temporary file of a save: removed unless it was renamed into place.
class TempFile {
public:
    ~TempFile() {
        if (file_) std::fclose(file_);
        if (!name_.empty()) remove_file(name_);
    }
    // Creates a new file beside `target` (never under its name); false when
    // the folder takes no new file.
    bool create(const Target& target) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string name = temp_name(target.path, attempt);
            const int fd = create_exclusive(name, target.exists);
            if (fd < 0) {
                if (errno == EEXIST) continue;
                return false;
            }
            name_ = name;
            file_ = open_stream(fd);
            if (!file_) close_fd(fd);
            return true;
        }
        return false;
    }
    std::FILE* file() const { return file_; }
    // Flushes and closes the stream, with the data on the disk.
    bool finish() {
        std::FILE* f = file_;
        file_ = nullptr;
        const bool flushed = std::fflush(f) == 0 && sync_fd(file_number(f));
        return std::fclose(f) == 0 && flushed;
    }
    bool replace(const std::string& target) {
        if (!rename_over(name_, target)) return false;
        name_.clear();
        return true;
    }

private:
    std::string name_;
    std::FILE* file_ = nullptr;
};

void save_in_place(const CountsStore& store, const std::string& target, const std::string& path) {
    FileHandle file(std::fopen(target.c_str(), "wb"));
    if (!file) throw Error("cannot write " + path);
    const bool written = write_counts(store, file.get());
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed) throw Error("could not write " + path);
}

}  // namespace

void save_counts_file(const CountsStore& store, const std::string& path) {
    Target target;
    if (!resolve_target(path, target)) throw Error("cannot write " + path);
    if (target.in_place) {
        save_in_place(store, target.path, path);
        return;
    }
    // A file the caller may not write stays as it is, as if written in place.
    if (target.exists && !may_write(target.path)) throw Error("cannot write " + path);
    TempFile temp;
    if (!temp.create(target)) throw Error("cannot write " + path);
    if (!temp.file()) throw Error("could not write " + path);
    if (target.exists) keep_owner_and_mode(temp.file(), target.stat);
    if (!write_counts(store, temp.file()) || !temp.finish() || !temp.replace(target.path))
        throw Error("could not write " + path);
    sync_folder(folder_of(target.path));
}

}  // namespace vtl
