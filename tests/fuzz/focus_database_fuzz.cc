// Feeds arbitrary bytes to focus-bridge's reading of the Focus database and to its writing over
// the mode configurations found there, in the layout of focus_reader_fuzz.cc: the first two
// bytes (little-endian) give the length of the assertions file, which follows; the rest is the
// mode configurations file. Whatever was there, what the bridge writes must say its state, and
// it writes nothing over mode configurations it cannot keep.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/focus_database_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t declared = data[0] | (static_cast<size_t>(data[1]) << 8);
    std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t split = std::min(declared, rest.size());
    bridge::focusDatabaseState(rest.substr(0, split), rest.substr(split));
    const std::string current(rest.substr(split));
    for (bool doNotDisturb : {true, false}) {
        const auto documents = bridge::focusDocuments(doNotDisturb, 1, current);
        if (!documents) continue;
        if (bridge::focusDatabaseState(documents->assertions, documents->modeConfigurations.value_or(current)) !=
            doNotDisturb)
            std::abort();
    }
    return 0;
}
