// The tests' one private folder, and reading a file back whole.
#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace quorvel::testing {

// A fresh, empty folder under the system's temporary folder, removed with everything in
// it when the object goes. The name starts with `prefix` (which may hold a space).
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quorvel-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // The folder, or `name` inside it, as Qt text.
    QString filePath(const QString& name = {}) const;

private:
    std::filesystem::path m_path;
};

// The file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace quorvel::testing
