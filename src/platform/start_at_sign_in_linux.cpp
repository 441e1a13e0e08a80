// Start at sign-in on Linux: "$XDG_CONFIG_HOME/autostart/pelorin.desktop" (~/.config by default), a
// desktop entry whose Exec names the program.
#include <string>

#include "base/paths.hpp"
#include "base/read_file.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/start_at_sign_in.hpp"

namespace pelorin::platform {
namespace fs = std::filesystem;

namespace {

base::Result<fs::path> entryPath() {
    auto config = roamingAppData();
    if (!config) return config.error();
    return *config / "autostart" / "pelorin.desktop";
}

// The program as a quoted argument of Exec (the desktop entry rules: \ " ` $ escaped inside the
// quotes, % doubled).
std::string execArg(const fs::path& exe) {
    std::string out = "\"";
    for (char c : base::utf8(exe)) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += "\\\\";
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

std::string entryText(const fs::path& exe) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Pelorin\n"
           "Comment=Records TEKKEN 8 matches and saves them to Google Drive\n"
           "Exec=" + execArg(exe) + "\n"
           "Icon=pelorin\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

bool startsAtSignIn(const fs::path& exe) {
    auto path = entryPath();
    if (!path) return false;
    auto text = base::readFile(*path);
    if (!text) return false;
    // The entry starts this program when its Exec line is the one written for it, and no line hides it.
    const std::string exec = "\nExec=" + execArg(exe) + "\n";
    return text->find(exec) != std::string::npos && text->find("\nHidden=true") == std::string::npos &&
           text->find("\nX-GNOME-Autostart-enabled=false") == std::string::npos;
}

base::Status setStartAtSignIn(bool on, const fs::path& exe) {
    auto path = entryPath();
    if (!path) return path.error();
    std::error_code ec;
    if (!on) {
        fs::remove(*path, ec);
        if (ec) return base::fail(base::ErrorKind::WriteFailed, base::utf8(*path) + ": " + ec.message());
        return {};
    }
    fs::create_directories(path->parent_path(), ec);
    if (ec) return base::fail(base::ErrorKind::WriteFailed, base::utf8(path->parent_path()) + ": " + ec.message());
    return writeFileAtomic(*path, entryText(exe));
}

}  // namespace pelorin::platform
