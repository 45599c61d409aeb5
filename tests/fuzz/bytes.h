// Reads a fuzz input as a sequence of fields; past its end every field is zero,
// so that any input, however short, decodes to something.
#ifndef ZUVODAV_FUZZ_BYTES_H
#define ZUVODAV_FUZZ_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : next(data), left(size) {}

    // Fills `size` bytes of `out` from the input, zeros where it runs out.
    void fill(void* out, size_t size) {
        size_t n = size < left ? size : left;
        if (n)
            std::memcpy(out, next, n);
        std::memset(static_cast<char*>(out) + n, 0, size - n);
        next += n;
        left -= n;
    }
    template <typename T>
    T take() {
        T value;
        fill(&value, sizeof value);
        return value;
    }

private:
    const uint8_t* next;
    size_t left;
};

// Fails the run (libFuzzer and the replay driver both see the abort).
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);               \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

#endif
