// The counts file: a CountsStore as a flat run of little-endian fields.
//
//   magic "VTLNT001" (8 bytes) | cap (i64) | G (i64) | G group records | K (i64) | K entries
//   group record: L (i64) | L name bytes | P (i64) | P pairs of lon, lat (binary64 each)
//   count entry:  count key (u64: group id << 32 | key) | count (binary64)
//
// Integers are two's complement and every field is little-endian on every
// host (encoded byte by byte). G <= 0 and P <= 0 mean none. A group named in
// several records is one group holding all their pairs; of a repeated count
// key the first count stays. Bytes after the last entry are ignored.
//
// Reading trusts nothing in the file: a negative L or K, or any length or
// count that the rest of the file cannot hold, ends the read before anything
// is allocated for it, with vtl::Error("could not read " + path), the same
// error as for a wrong magic or a file that ends early. So does a count entry
// whose group id is not one of the file's groups (ids count distinct names,
// so a repeated name defines no further id). When the stream's size cannot be
// measured (a pipe), storage grows only as the bytes arrive. The store is
// returned only when complete.
//
// Saving never leaves a half-written file under the target's name: the store
// goes to a temporary file beside the target ("<name>.tmp-" and six letters),
// is flushed to the disk, and is renamed over the target only when complete.
// A failed save removes its temporary file; a process killed while saving
// may leave one behind, never the target half-written. A link is followed
// (the file it names is replaced, the link stays); the replaced file keeps
// its mode where the file system keeps modes, and its owner where the caller
// may give it away. A target that is not a regular file (a device, a pipe) is
// written in place.
//
// Plain C++ (no R): the fuzz target drives read_counts() directly.
#ifndef VANTREL_COUNTS_COUNTS_FILE_H
#define VANTREL_COUNTS_COUNTS_FILE_H

#include <cstdio>
#include <string>

#include "counts/counts_store.h"

namespace vtl {

// Reads a counts file from the current position of `file` (opened "rb").
// `path` only names the file in error messages. Does not close `file`.
// Polls for an interrupt (vtl/interrupt.h) between groups and blocks of
// counts: vtl::Interrupted then leaves nothing behind.
CountsStore read_counts(std::FILE* file, const std::string& path);

// Writes `store` to `file` (opened "wb"); false when a write fell short, after
// which nothing more was written. Does not close `file`.
bool write_counts(const CountsStore& store, std::FILE* file);

// Opens `path` with "rb", reads it and closes it on every path.
// Errors: "cannot read " + path (open failed), else as read_counts().
CountsStore load_counts_file(const std::string& path);

// Writes the store to `path`, replacing the file there only when complete.
// Errors: "cannot write " + path (no temporary file can be made beside the
// target, or the target may not be written), "could not write " + path (a
// write, the flush to disk or the rename failed; the target is as it was).
void save_counts_file(const CountsStore& store, const std::string& path);

}  // namespace vtl

#endif
