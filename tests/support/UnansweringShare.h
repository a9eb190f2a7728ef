// A folder that does not answer, as on a network share whose server has gone: a FUSE file
// system that the test serves itself (mounted with mount(2), no libfuse). Its root answers
// and lists two folders:
// - "hung": every look-up of it is held unanswered, so whoever touches it (a stat, a listing
//   of its parent that stats it, a path typed into it) waits;
// - "live": answers as a share does while its server is up (folders and files are made,
//   written, read, synced and removed in it, its data kept in memory) until holdFiles():
//   from then on every read, write, flush and sync of its files is held unanswered, while
//   look-ups, opens and attributes still answer (from the server's cache, as it were).
// Held requests are answered (with an error) by release(), by the end of the object, and,
// so that a test whose thread got stuck in one fails instead of hanging, once `holdLimit`
// has passed.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct fuse_attr;
struct fuse_in_header;

namespace quorvel::testing {

class UnansweringShare {
public:
    // Whether a process held by the share can be ended: its server answers an interrupted
    // request (a network file system that honours signals), or it keeps holding it, and the
    // process cannot end before release().
    enum class Interrupts { honoured, ignored };

    // Mounts the share at `mountPoint` (made if missing). Where FUSE is missing or mounting
    // is refused nothing is mounted, and skipReason() says why.
    explicit UnansweringShare(std::filesystem::path mountPoint, Interrupts interrupts = Interrupts::honoured,
                              std::chrono::milliseconds holdLimit = std::chrono::seconds(60));
    ~UnansweringShare();
    UnansweringShare(const UnansweringShare&) = delete;
    UnansweringShare& operator=(const UnansweringShare&) = delete;

    bool isMounted() const { return m_device >= 0; }
    const QString& skipReason() const { return m_skipReason; }

    // The share's root, which answers, the folder in it that does not, and the one that
    // answers until holdFiles().
    const std::filesystem::path& root() const { return m_mountPoint; }
    std::filesystem::path hungFolder() const { return m_mountPoint / "hung"; }
    QString hungPath(const QString& below = {}) const;
    std::filesystem::path answeringFolder() const { return m_mountPoint / "live"; }

    // Requests held now, and ever: look-ups of the hung folder and the held requests for
    // files.
    int heldNow() const { return m_heldNow.load(); }
    int heldEver() const { return m_heldEver.load(); }

    // From now on the answering folder holds every read, write, flush and sync of its files.
    void holdFiles();
    // The same from the first request for a write that ends inside a line (it does not end
    // with a line end) on, itself included: a write of whole lines held after its first
    // part, as the kernel sends a write larger than the share takes at once.
    void holdFilesFromAWriteEndingInsideALine();
    // Answers the held requests for files as the folder would have, and every later one at
    // once: the server is back.
    void answerFiles();
    // From now on each read, write, flush and sync of a file is answered `each` after it
    // came (none: at once): a share that answers, slowly.
    void answerFilesSlowly(std::chrono::milliseconds each);
    // Files opened from now on are read through the kernel's page cache, one page per
    // request (nothing is read ahead): a read of several pages returns only once each of
    // them has come. Otherwise every read reaches the share as it was asked.
    void readThroughPageCache();
    // The reads of files answered so far (with data or at their end).
    int readsAnswered() const { return m_readsAnswered.load(); }

    // Answers every held request with an error, and every later look-up of the hung folder
    // and request held for a file at once: the share has failed for good.
    void release();

private:
    struct Node {
        std::uint64_t parent = 0;
        std::string name;
        bool folder = false;
        bool linked = true;
        std::string content;
    };

    void serve();
    void handle(const fuse_in_header& in, const char* body, std::size_t bodySize);
    // Reads, writes, flushes and syncs of files: held while the files are held.
    void handleFileRequest(const fuse_in_header& in, const char* body);
    void answer(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0);
    void answerHeld();
    void hold(std::uint64_t unique);
    fuse_attr attributes(std::uint64_t node) const;
    void answerEntry(std::uint64_t unique, std::uint64_t node);
    std::uint64_t child(std::uint64_t folder, const std::string& name) const;
    std::vector<char> listing(std::uint64_t folder, std::uint64_t offset, std::uint32_t size) const;

    std::filesystem::path m_mountPoint;
    Interrupts m_interrupts;
    std::chrono::milliseconds m_holdLimit;
    QString m_skipReason;
    int m_device = -1;
    int m_wake = -1;  // eventfd: release(), a change of the files' hold, or the end
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_holdFiles{false};
    std::atomic<bool> m_holdFromWriteInsideALine{false};
    std::atomic<long long> m_slowFilesMs{0};
    std::atomic<bool> m_pageCache{false};
    std::atomic<int> m_readsAnswered{0};
    std::atomic<int> m_heldNow{0};
    std::atomic<int> m_heldEver{0};
    std::mutex m_writeMutex;
    // The server thread's own: the requests held (a held file request with its whole
    // message, to be answered later), and the answering folder's tree.
    std::vector<std::uint64_t> m_held;
    std::map<std::uint64_t, std::vector<char>> m_heldFileRequests;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::vector<char>>> m_slowFileRequests;
    std::map<std::uint64_t, Node> m_nodes;
    std::uint64_t m_nextNode = 0;
    std::thread m_server;
};

}  // namespace quorvel::testing
