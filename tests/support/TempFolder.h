#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end of
// the scope (also after a test made it read-only).

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vestrak-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed for " + pattern);
        path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The path of name in the folder, as text.
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Where most settings tests keep their settings file.
    std::filesystem::path ini() const { return path / "Vestrak.ini"; }

    std::filesystem::path path;
};
