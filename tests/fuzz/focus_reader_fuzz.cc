// Feeds arbitrary bytes to the Focus decision as the two database files. The first two bytes
// (little-endian) give the length of the assertions file, which follows; the rest is the mode
// configurations file. Either may be empty, hold NUL bytes, or take the whole input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deskprobe/focus_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t declared = data[0] | (static_cast<size_t>(data[1]) << 8);
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t split = std::min(declared, rest.size());
    decideFocusState(rest.substr(0, split), rest.substr(split));
    return 0;
}
