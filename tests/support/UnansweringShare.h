// A folder that does not answer, as on a network share whose server has gone: a FUSE file
// system that the test serves itself (mounted with mount(2), no libfuse). Its root answers
// and lists one folder, "hung"; every look-up of that folder is held unanswered, so
// whoever touches it (a stat, a listing of its parent that stats it, a path typed into it)
// waits. Held requests are answered (with an error) by release(), by the end of the object,
// and, so that a test whose thread got stuck in one fails instead of hanging, once
// `holdLimit` has passed.
#pragma once

#include <QString>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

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

    // The share's root, which answers, and the folder in it that does not.
    const std::filesystem::path& root() const { return m_mountPoint; }
    std::filesystem::path hungFolder() const { return m_mountPoint / "hung"; }
    QString hungPath(const QString& below = {}) const;

    // Requests held now, and ever.
    int heldNow() const { return m_heldNow.load(); }
    int heldEver() const { return m_heldEver.load(); }

    // Answers every held request with an error, and every later look-up of the folder at
    // once: the share has failed for good.
    void release();

private:
    void serve();
    void answer(std::uint64_t unique, int error, const void* data = nullptr, std::size_t size = 0);
    void answerHeld();

    std::filesystem::path m_mountPoint;
    Interrupts m_interrupts;
    std::chrono::milliseconds m_holdLimit;
    QString m_skipReason;
    int m_device = -1;
    int m_wake = -1;  // eventfd: release() or the end
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_heldNow{0};
    std::atomic<int> m_heldEver{0};
    std::mutex m_writeMutex;
    std::vector<std::uint64_t> m_held;  // the server thread's own
    std::thread m_server;
};

}  // namespace quorvel::testing
