// Reading one setting from dconf's user database, the file GNOME's settings live in (GVDB:
// a hash table of paths whose values are serialised GVariants), without dconf's library; and
// the change that has dconf's writer set one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// The boolean value stored for `key` in a database file's contents, or nothing when the file
// holds no value for the key, the value is no boolean, or the contents are no database (an
// empty, cut short or damaged file included). Never reads outside `database`.
std::optional<bool> dconfBoolean(std::string_view database, std::string_view key);

// The same for the database file at `path` (symbolic links followed), whatever its size: one
// larger than platform::readWholeFile takes is mapped, as dconf maps every one, and a lookup
// reads only the few pages it touches. Nothing, as dconf's default, when the file is missing,
// is no regular file, or cannot be read or mapped. Never blocks on a FIFO.
std::optional<bool> dconfBooleanInFile(const std::string& path, std::string_view key);

// Where dconf's writer keeps the user's database, as GLib finds the configuration folder:
// under XDG_CONFIG_HOME when it is an absolute path, else under HOME's .config, else under
// the password database's home directory. Arguments are the variables' values, null when unset.
std::string dconfUserDatabasePath(const char* xdgConfigHome, const char* home, const std::string& passwordHome);

// The changeset that sets the boolean `key` to `value`, as dconf's writer takes it in its method
// Change: a serialised GVariant of type a{smv} (each path and its new value, nothing to reset
// it), in this machine's byte order, as dconf's own clients send it.
std::string dconfChangeset(std::string_view key, bool value);

}  // namespace bridge
