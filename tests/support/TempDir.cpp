/*
 * Makes a fresh folder under the system's temporary folder with mkdtemp, which picks a name no
 * other folder has, and removes it with everything inside when the object is destroyed; files are
 * read back whole into a string.
 */
#include "support/TempDir.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <vector>

namespace quorvel::testing {

TempDir::TempDir(const std::string& prefix)
{
    const std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, nul-terminated copy
    // of the pattern rather than the string's own buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a temporary folder from " + pattern);
    m_path = name.data();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Removal errors are swallowed through the error code so the destructor never throws.
    std::filesystem::remove_all(m_path, ignored);
}

QString TempDir::filePath(const QString& name) const
{
    const QString folder = QString::fromStdString(m_path.string());
    return name.isEmpty() ? folder : folder + QLatin1Char('/') + name;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // A file that cannot be opened yields nothing from its buffer, so the result is an empty
    // string.
    out << in.rdbuf();
    return out.str();
}

}  // namespace quorvel::testing
