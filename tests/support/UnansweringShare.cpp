#include "support/UnansweringShare.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::testing {

namespace {

constexpr std::uint64_t rootNode = FUSE_ROOT_ID;
constexpr const char* hungName = "hung";

QString errorText(const char* what, int error)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

fuse_attr rootAttributes()
{
    fuse_attr attr{};
    attr.ino = rootNode;
    attr.mode = S_IFDIR | 0755;
    attr.nlink = 2;
    attr.blksize = 4096;
    return attr;
}

// The root's listing from `offset` on, as READDIR answers it, within `size` bytes.
std::vector<char> rootListing(std::uint64_t offset, std::uint32_t size)
{
    struct Entry {
        const char* name;
        std::uint64_t node;
    };
    const Entry entries[] = {{".", rootNode}, {"..", rootNode}, {hungName, rootNode + 1}};
    std::vector<char> out;
    for (std::uint64_t i = offset; i < std::size(entries); ++i) {
        const std::size_t nameLength = std::strlen(entries[i].name);
        const std::size_t entrySize = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + nameLength);
        if (out.size() + entrySize > size) break;
        std::vector<char> entry(entrySize, '\0');
        fuse_dirent dirent{};
        dirent.ino = entries[i].node;
        dirent.off = i + 1;
        dirent.namelen = static_cast<std::uint32_t>(nameLength);
        dirent.type = S_IFDIR >> 12;
        std::memcpy(entry.data(), &dirent, FUSE_NAME_OFFSET);
        std::memcpy(entry.data() + FUSE_NAME_OFFSET, entries[i].name, nameLength);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

}  // namespace

UnansweringShare::UnansweringShare(std::filesystem::path mountPoint, Interrupts interrupts,
                                   std::chrono::milliseconds holdLimit)
    : m_mountPoint(std::move(mountPoint)), m_interrupts(interrupts), m_holdLimit(holdLimit)
{
    std::error_code ignored;
    std::filesystem::create_directories(m_mountPoint, ignored);
    // Not blocking: a request the kernel takes back between the poll that announced it and
    // the read (its caller was killed before the server read it) would leave the read, and
    // the end of the share waiting for it, hanging until some other request came.
    const int device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (device < 0) {
        const int error = errno;
        m_skipReason = QStringLiteral("FUSE is not available here (") + errorText("/dev/fuse", error) + u')';
        return;
    }
    const std::string options = "fd=" + std::to_string(device) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    if (::mount("quorvel-test-share", m_mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        m_skipReason = QStringLiteral("mounting a FUSE file system was refused (") + errorText("mount", error) + u')';
        ::close(device);
        return;
    }
    m_device = device;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_server = std::thread([this] { serve(); });
}

UnansweringShare::~UnansweringShare()
{
    if (!isMounted()) return;
    m_stopping = true;
    release();
    m_server.join();
    // Closing the device ends the connection: anything that reaches the share from now on
    // fails at once. The mount goes with everything still inside it.
    ::close(m_device);
    ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    ::close(m_wake);
}

QString UnansweringShare::hungPath(const QString& below) const
{
    const QString folder = QString::fromStdString(hungFolder().string());
    return below.isEmpty() ? folder : folder + u'/' + below;
}

void UnansweringShare::release()
{
    m_released = true;
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

void UnansweringShare::answer(std::uint64_t unique, int error, const void* data, std::size_t size)
{
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    std::vector<char> reply(header.len);
    std::memcpy(reply.data(), &header, sizeof header);
    if (size > 0) std::memcpy(reply.data() + sizeof header, data, size);
    std::lock_guard lock(m_writeMutex);
    // A request whose caller has gone is refused by the kernel (ENOENT); nothing to do.
    [[maybe_unused]] const ssize_t written = ::write(m_device, reply.data(), reply.size());
}

void UnansweringShare::answerHeld()
{
    for (const std::uint64_t unique : m_held)
        answer(unique, EIO);
    m_held.clear();
    m_heldNow = 0;
}

void UnansweringShare::serve()
{
    const auto giveUpAt = std::chrono::steady_clock::now() + m_holdLimit;
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    while (!m_stopping) {
        if (std::chrono::steady_clock::now() >= giveUpAt) m_released = true;
        if (m_released) answerHeld();
        pollfd waits[] = {{m_device, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAt - std::chrono::steady_clock::now());
        if (::poll(waits, 2, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000))) <= 0) continue;
        if (waits[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(m_wake, &count, sizeof count);
            continue;
        }
        if (waits[0].revents & (POLLERR | POLLHUP)) break;
        const ssize_t length = ::read(m_device, buffer.data(), buffer.size());
        if (length < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            if (length < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            break;  // the connection has ended
        }
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
        case FUSE_INIT: {
            fuse_init_in init{};
            std::memcpy(&init, body, std::min<std::size_t>(sizeof init, length - sizeof in));
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_write = 4096;
            // A held look-up of the folder must not hold the other look-ups and listings of
            // its parent, as the kernel's one lock per folder would otherwise.
            out.flags = init.flags & FUSE_PARALLEL_DIROPS;
            answer(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP:
            if (in.nodeid == rootNode && std::strcmp(body, hungName) == 0 && !m_released) {
                m_held.push_back(in.unique);
                ++m_heldNow;
                ++m_heldEver;
            } else {
                answer(in.unique, in.nodeid == rootNode && std::strcmp(body, hungName) == 0 ? EIO : ENOENT);
            }
            break;
        case FUSE_INTERRUPT: {
            fuse_interrupt_in interrupt{};
            std::memcpy(&interrupt, body, sizeof interrupt);
            const auto held = std::find(m_held.begin(), m_held.end(), interrupt.unique);
            if (m_interrupts == Interrupts::honoured && held != m_held.end()) {
                m_held.erase(held);
                --m_heldNow;
                answer(interrupt.unique, EINTR);
            }
            break;  // an interrupt itself is never answered
        }
        case FUSE_GETATTR:
            if (in.nodeid == rootNode) {
                fuse_attr_out out{};
                out.attr = rootAttributes();
                answer(in.unique, 0, &out, sizeof out);
            } else {
                answer(in.unique, ENOENT);
            }
            break;
        case FUSE_OPENDIR: {
            fuse_open_out out{};
            answer(in.unique, in.nodeid == rootNode ? 0 : ENOENT, &out, in.nodeid == rootNode ? sizeof out : 0);
            break;
        }
        case FUSE_READDIR: {
            fuse_read_in read{};
            std::memcpy(&read, body, sizeof read);
            const std::vector<char> listing = rootListing(read.offset, read.size);
            answer(in.unique, 0, listing.data(), listing.size());
            break;
        }
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.frsize = 4096;
            out.st.namelen = 255;
            answer(in.unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_RELEASEDIR:
        case FUSE_ACCESS: answer(in.unique, 0); break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET: break;  // never answered
        default: answer(in.unique, ENOSYS); break;
        }
    }
    answerHeld();
}

}  // namespace quorvel::testing
