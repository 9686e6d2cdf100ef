// Feeds arbitrary bytes to the Focus decision as the two database files: the input is split at
// its first NUL byte into the assertions file and the mode configurations file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deskprobe/focus_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string_view assertions = input.substr(0, split);
    std::string_view configurations = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    decideFocusState(assertions, configurations);
    return 0;
}
