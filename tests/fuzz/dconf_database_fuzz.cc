// Feeds arbitrary bytes to the dconf database reader as a user database, looking up GNOME's
// key and a folder; the seeds are databases dconf itself wrote.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/dconf_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view database(reinterpret_cast<const char*>(data), size);
    bridge::dconfBoolean(database, "/org/gnome/desktop/notifications/show-banners");
    bridge::dconfBoolean(database, "/org/gnome/desktop/notifications/");
    return 0;
}
