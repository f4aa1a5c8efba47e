// A hint to load a cache line that will be read soon; never faults, may do
// nothing. Plain C++.
#ifndef VANTREL_KEYS_PREFETCH_H
#define VANTREL_KEYS_PREFETCH_H

namespace vtl {

inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

}  // namespace vtl

#endif
