/*
 * Mounts a FUSE file system at a chosen folder and serves it from its own thread, which reads the
 * kernel's requests from /dev/fuse and writes the replies. The root holds a "live" folder kept in
 * memory, where files and folders behave as ordinary storage, and a "hung" name whose look-ups are
 * held unanswered until release, the hold limit or the object's end, when every held request fails
 * with EIO. File reads, writes, flushes and syncs can also be held (at once, or from the first
 * write that ends inside a line), replayed as normal once answered again, or each delayed by a set
 * time. The test's thread sets flags and writes to an eventfd that wakes the server's poll, so
 * changes take effect without waiting for the next request.
 */
#include "support/UnansweringShare.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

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
// hungNode has no entry in m_nodes: it only appears in the root's listing, and a look-up of it is
// held or fails, so nothing below it is ever reached.
constexpr std::uint64_t hungNode = rootNode + 1;
constexpr std::uint64_t liveNode = rootNode + 2;
constexpr const char* hungName = "hung";

QString errorText(const char* what, int error)
{
    return QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
}

// Copies the request body into a zeroed struct with memcpy, so nothing depends on how the body is
// aligned in the read buffer.
template <typename T>
T bodyAs(const char* body)
{
    T value{};
    std::memcpy(&value, body, sizeof value);
    return value;
}

}  // namespace

UnansweringShare::UnansweringShare(std::filesystem::path mountPoint, Interrupts interrupts,
                                   std::chrono::milliseconds holdLimit)
    : m_mountPoint(std::move(mountPoint)), m_interrupts(interrupts), m_holdLimit(holdLimit)
{
    // The root is its own parent. Ids handed to created entries start above liveNode, so
    // hungNode's id, between them, is never given to one.
    m_nodes[rootNode] = Node{rootNode, {}, true, true, {}};
    m_nodes[liveNode] = Node{rootNode, "live", true, true, {}};
    m_nextNode = liveNode + 1;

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
    // fd tells the kernel which open device carries this connection; rootmode is octal 40000, a
    // folder; the user and group ids let this user reach the mount.
    const std::string options = "fd=" + std::to_string(device) +
                                ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                ",group_id=" + std::to_string(::getgid());
    // When the mount is refused, the reason is kept for the tests to skip on, and the device is
    // closed, so no server thread exists.
    if (::mount("quorvel-test-share", m_mountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        m_skipReason = QStringLiteral("mounting a FUSE file system was refused (") + errorText("mount", error) + u')';
        ::close(device);
        return;
    }
    // m_device is set only once the mount has succeeded; the server thread starts last, after the
    // device and the wake descriptor it polls exist.
    m_device = device;
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_server = std::thread([this] { serve(); });
}

UnansweringShare::~UnansweringShare()
{
    // Nothing was started when mounting failed.
    if (!isMounted()) return;
    // Setting the stop flag and then waking the poll makes the loop leave within one pass; joining
    // before closing the device keeps the server from reading a closed descriptor, and serve fails
    // whatever it still holds before it returns.
    m_stopping = true;
    release();
    m_server.join();
    // Closing the device ends the connection: anything that reaches the share from now on
    // fails at once. The mount goes with everything still inside it.
    ::close(m_device);
    ::umount2(m_mountPoint.c_str(), MNT_DETACH);
    ::close(m_wake);
}

// Any path under this folder blocks in its look-up of "hung".
QString UnansweringShare::hungPath(const QString& below) const
{
    const QString folder = QString::fromStdString(hungFolder().string());
    return below.isEmpty() ? folder : folder + u'/' + below;
}

void UnansweringShare::holdFiles()
{
    m_holdFiles = true;
}

// Holding starts at the first write whose data does not end in a line end, so the share is left
// with a line half written.
void UnansweringShare::holdFilesFromAWriteEndingInsideALine()
{
    m_holdFromWriteInsideALine = true;
}

// Clearing both flags and waking the server lets the loop replay the held file requests as they
// would have been answered.
void UnansweringShare::answerFiles()
{
    m_holdFiles = false;
    m_holdFromWriteInsideALine = false;
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

// Every later file request waits this many milliseconds from its arrival; zero or less answers
// them at once.
void UnansweringShare::answerFilesSlowly(std::chrono::milliseconds each)
{
    m_slowFilesMs = each.count();
}

// Opens from now on do not ask for direct I/O, so reads go through the kernel's page cache, one
// request per page as no read-ahead is allowed.
void UnansweringShare::readThroughPageCache()
{
    m_pageCache = true;
}

// Nothing resets the flag: from now on hung look-ups and held file requests fail with EIO, and the
// wake makes the server answer those already held without waiting for another request.
void UnansweringShare::release()
{
    m_released = true;
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

// The reply is a header followed by the data; the kernel matches it to its request by `unique` and
// expects a negative errno, so an error of EIO is sent as -EIO.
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

// m_heldNow counts what is held at the moment, m_heldEver everything held since the start.
void UnansweringShare::hold(std::uint64_t unique)
{
    m_held.push_back(unique);
    ++m_heldNow;
    ++m_heldEver;
}

// Held file requests are also listed in m_held, so the first loop fails them; their saved copies
// are then dropped. Delayed requests fail as well.
void UnansweringShare::answerHeld()
{
    for (const std::uint64_t unique : m_held)
        answer(unique, EIO);
    for (const auto& [due, request] : m_slowFileRequests) {
        fuse_in_header in{};
        std::memcpy(&in, request.data(), sizeof in);
        answer(in.unique, EIO);
    }
    m_held.clear();
    m_heldFileRequests.clear();
    m_slowFileRequests.clear();
    m_heldNow = 0;
}

// Unlinked nodes stay in m_nodes but are no longer found by name. Zero means none: FUSE_ROOT_ID is
// 1 and every node id lies at or above it.
std::uint64_t UnansweringShare::child(std::uint64_t folder, const std::string& name) const
{
    for (const auto& [node, entry] : m_nodes)
        if (entry.linked && entry.parent == folder && entry.name == name && node != rootNode) return node;
    return 0;
}

// Block count is in 512-byte units, rounded up: 1000 bytes give 2. An unlinked file reports no
// links.
fuse_attr UnansweringShare::attributes(std::uint64_t node) const
{
    const Node& entry = m_nodes.at(node);
    fuse_attr attr{};
    attr.ino = node;
    attr.mode = entry.folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    attr.nlink = entry.folder ? 2 : (entry.linked ? 1 : 0);
    attr.size = entry.content.size();
    attr.blocks = (entry.content.size() + 511) / 512;
    attr.uid = ::getuid();
    attr.gid = ::getgid();
    attr.blksize = 4096;
    return attr;
}

void UnansweringShare::answerEntry(std::uint64_t unique, std::uint64_t node)
{
    fuse_entry_out out{};
    out.nodeid = node;
    out.attr = attributes(node);
    // Neither names nor attributes are kept by the kernel: each look is asked for.
    answer(unique, 0, &out, sizeof out);
}

// An entry's offset is its position in this list plus one, so the next READDIR resumes right after
// the last entry sent. Entries stop where the next would overflow `size`: "live" takes the 24-byte
// header plus 4 name bytes, 28, aligned up to 32. The type is the mode shifted by 12, 4 for a
// folder and 8 for a file.
std::vector<char> UnansweringShare::listing(std::uint64_t folder, std::uint64_t offset, std::uint32_t size) const
{
    struct Entry {
        std::string name;
        std::uint64_t node;
        bool folder;
    };
    std::vector<Entry> entries{{".", folder, true}, {"..", m_nodes.at(folder).parent, true}};
    if (folder == rootNode) entries.push_back({hungName, hungNode, true});
    for (const auto& [node, entry] : m_nodes)
        if (entry.linked && entry.parent == folder && node != rootNode)
            entries.push_back({entry.name, node, entry.folder});
    std::vector<char> out;
    for (std::uint64_t i = offset; i < entries.size(); ++i) {
        const std::size_t nameLength = entries[i].name.size();
        const std::size_t entrySize = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + nameLength);
        if (out.size() + entrySize > size) break;
        std::vector<char> entry(entrySize, '\0');
        fuse_dirent dirent{};
        dirent.ino = entries[i].node;
        dirent.off = i + 1;
        dirent.namelen = static_cast<std::uint32_t>(nameLength);
        dirent.type = (entries[i].folder ? S_IFDIR : S_IFREG) >> 12;
        std::memcpy(entry.data(), &dirent, FUSE_NAME_OFFSET);
        std::memcpy(entry.data() + FUSE_NAME_OFFSET, entries[i].name.data(), nameLength);
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

void UnansweringShare::serve()
{
    // The give-up time is fixed when the server starts: past it, everything held fails as on
    // release.
    const auto giveUpAt = std::chrono::steady_clock::now() + m_holdLimit;
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    while (!m_stopping) {
        if (std::chrono::steady_clock::now() >= giveUpAt) m_released = true;
        if (m_released) answerHeld();
        if (!m_holdFiles && !m_heldFileRequests.empty()) {
            // The server is back: what it held is answered as it would have been.
            for (auto& [unique, request] : std::exchange(m_heldFileRequests, {})) {
                // Removing it from m_held keeps answerHeld from answering it a second time.
                m_held.erase(std::find(m_held.begin(), m_held.end(), unique));
                --m_heldNow;
                fuse_in_header in{};
                std::memcpy(&in, request.data(), sizeof in);
                handleFileRequest(in, request.data() + sizeof in);
            }
        }
        // What a slow share has kept long enough; the next one decides how long to wait.
        auto nextDue = giveUpAt;
        // Only the front is checked, as requests queue in their order of arrival.
        while (!m_slowFileRequests.empty() && !m_released) {
            const auto [due, request] = m_slowFileRequests.front();
            if (due > std::chrono::steady_clock::now()) {
                nextDue = std::min(nextDue, due);
                break;
            }
            m_slowFileRequests.erase(m_slowFileRequests.begin());
            fuse_in_header in{};
            std::memcpy(&in, request.data(), sizeof in);
            handleFileRequest(in, request.data() + sizeof in);
        }
        pollfd waits[] = {{m_device, POLLIN, 0}, {m_wake, POLLIN, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextDue - std::chrono::steady_clock::now());
        // The wait runs until the next delayed request is due, clamped to 0 to 1000 ms, so flags
        // set without a wake and the give-up time are seen within a second: due in 250 ms waits
        // 250, nothing due waits 1000. A timeout goes back to the top.
        if (::poll(waits, 2, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000))) <= 0) continue;
        // A wake is drained and the loop goes round to act on the new flags first; a request
        // waiting on the device stays readable for the next poll.
        if (waits[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(m_wake, &count, sizeof count);
            continue;
        }
        if (waits[0].revents & (POLLERR | POLLHUP)) break;
        const ssize_t length = ::read(m_device, buffer.data(), buffer.size());
        if (length < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            // EAGAIN comes from the non-blocking device, ENOENT from a request the kernel took
            // back before it was read; any other failure or short read ends the connection.
            if (length < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            break;  // the connection has ended
        }
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        handle(in, buffer.data() + sizeof in, static_cast<std::size_t>(length) - sizeof in);
    }
    // Fails everything still held so no caller stays blocked once serving stops.
    answerHeld();
}

void UnansweringShare::handle(const fuse_in_header& in, const char* body, std::size_t bodySize)
{
    const bool known = m_nodes.count(in.nodeid) > 0;
    switch (in.opcode) {
    case FUSE_INIT: {
        fuse_init_in init{};
        // Copies no more than the kernel sent, as its init request may be shorter than this
        // struct.
        std::memcpy(&init, body, std::min(sizeof init, bodySize));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        // Nothing is read ahead: a file read through the page cache asks for each page when
        // it is read, one request each. Files read past the cache are not affected.
        out.max_readahead = 0;
        // Writes arrive in pieces of at most 4096 bytes.
        out.max_write = 4096;
        // A held look-up of the folder must not hold the other look-ups and listings of
        // its parent, as the kernel's one lock per folder would otherwise.
        out.flags = init.flags & FUSE_PARALLEL_DIROPS;
        answer(in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_LOOKUP: {
        const std::string name(body);
        if (in.nodeid == rootNode && name == hungName) {
            if (m_released)
                answer(in.unique, EIO);
            else
                hold(in.unique);
        } else if (const std::uint64_t node = known ? child(in.nodeid, name) : 0) {
            answerEntry(in.unique, node);
        } else {
            answer(in.unique, ENOENT);
        }
        break;
    }
    // The kernel sends this when a waiting caller gets a signal. When honoured and the request is
    // held, it fails with EINTR and leaves both held lists; otherwise it stays as it was.
    case FUSE_INTERRUPT: {
        const auto interrupt = bodyAs<fuse_interrupt_in>(body);
        const auto held = std::find(m_held.begin(), m_held.end(), interrupt.unique);
        if (m_interrupts == Interrupts::honoured && held != m_held.end()) {
            m_held.erase(held);
            m_heldFileRequests.erase(interrupt.unique);
            --m_heldNow;
            answer(interrupt.unique, EINTR);
        }
        break;  // an interrupt itself is never answered
    }
    case FUSE_GETATTR:
    case FUSE_SETATTR: {
        if (!known) {
            answer(in.unique, ENOENT);
            break;
        }
        Node& node = m_nodes.at(in.nodeid);
        if (in.opcode == FUSE_SETATTR) {
            // Only a change of size is applied, as a truncate; the reply shows the attributes as
            // they now are.
            const auto set = bodyAs<fuse_setattr_in>(body);
            if ((set.valid & FATTR_SIZE) && !node.folder) node.content.resize(set.size);
        }
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid);
        answer(in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_MKDIR:
    case FUSE_CREATE: {
        // The new entry's name follows the operation's fixed part of the body.
        const std::size_t head = in.opcode == FUSE_MKDIR ? sizeof(fuse_mkdir_in) : sizeof(fuse_create_in);
        const std::string name(body + head);
        // Nothing can be created in the root itself (EACCES), so created entries live under
        // "live".
        if (!known || !m_nodes.at(in.nodeid).folder || in.nodeid == rootNode) {
            answer(in.unique, in.nodeid == rootNode ? EACCES : ENOENT);
            break;
        }
        if (child(in.nodeid, name) != 0) {
            answer(in.unique, EEXIST);
            break;
        }
        const std::uint64_t node = m_nextNode++;
        m_nodes[node] = Node{in.nodeid, name, in.opcode == FUSE_MKDIR, true, {}};
        if (in.opcode == FUSE_MKDIR) {
            answerEntry(in.unique, node);
            break;
        }
        // A create answers with its entry and its open result together in one reply.
        struct {
            fuse_entry_out entry;
            fuse_open_out open;
        } out{};
        out.entry.nodeid = node;
        out.entry.attr = attributes(node);
        // Past the kernel's page cache: every read and write reaches the share.
        out.open.open_flags = FOPEN_DIRECT_IO;
        answer(in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_OPEN: {
        if (!known || m_nodes.at(in.nodeid).folder) {
            answer(in.unique, known ? EISDIR : ENOENT);
            break;
        }
        fuse_open_out out{};
        out.open_flags = m_pageCache ? 0 : FOPEN_DIRECT_IO;
        answer(in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_READ:
    case FUSE_WRITE:
    case FUSE_FLUSH:
    case FUSE_FSYNC:
        // The data follows fuse_write_in, so its last byte tells whether the write ends a line:
        // "12,3" switches holding on, and this request is then held too; "12,34\n" does not.
        if (in.opcode == FUSE_WRITE && m_holdFromWriteInsideALine) {
            const auto write = bodyAs<fuse_write_in>(body);
            if (write.size > 0 && body[sizeof write + write.size - 1] != '\n') {
                m_holdFromWriteInsideALine = false;
                m_holdFiles = true;
            }
        }
        // Once released, a request that would be held fails at once.
        if (m_released && m_holdFiles) {
            answer(in.unique, EIO);
        } else if (m_holdFiles) {
            hold(in.unique);
            const char* request = body - sizeof in;
            // The whole request is copied, as the read buffer is reused by the next read, so it
            // can be replayed later; the header sits right before the body.
            m_heldFileRequests[in.unique].assign(request, request + sizeof in + bodySize);
        } else if (const long long slow = m_slowFilesMs; slow > 0) {
            const char* request = body - sizeof in;
            m_slowFileRequests.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(slow),
                                            std::vector<char>(request, request + sizeof in + bodySize));
        } else {
            handleFileRequest(in, body);
        }
        break;
    case FUSE_UNLINK:
    case FUSE_RMDIR: {
        const std::uint64_t node = known ? child(in.nodeid, body) : 0;
        // "live" cannot be removed. Removing only unlinks: the node keeps its id and content, so a
        // file still open keeps working.
        if (node == 0 || node == liveNode) {
            answer(in.unique, node == 0 ? ENOENT : EACCES);
            break;
        }
        m_nodes.at(node).linked = false;
        answer(in.unique, 0);
        break;
    }
    case FUSE_OPENDIR: {
        fuse_open_out out{};
        const bool folder = known && m_nodes.at(in.nodeid).folder;
        // A node that is not a folder gets ENOENT with no body.
        answer(in.unique, folder ? 0 : ENOENT, &out, folder ? sizeof out : 0);
        break;
    }
    case FUSE_READDIR: {
        if (!known) {
            answer(in.unique, ENOENT);
            break;
        }
        const auto read = bodyAs<fuse_read_in>(body);
        const std::vector<char> entries = listing(in.nodeid, read.offset, read.size);
        answer(in.unique, 0, entries.data(), entries.size());
        break;
    }
    // Only block size and name length are given; every count stays zero.
    case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        answer(in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    // Releases and access checks always succeed; forgets are never answered.
    case FUSE_ACCESS: answer(in.unique, 0); break;
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET: break;  // never answered
    default: answer(in.unique, ENOSYS); break;
    }
}

// Runs for requests answered at once and for held or delayed ones replayed later; a node that is
// gone or a folder fails with EBADF.
void UnansweringShare::handleFileRequest(const fuse_in_header& in, const char* body)
{
    const auto node = m_nodes.find(in.nodeid);
    if (node == m_nodes.end() || node->second.folder) {
        answer(in.unique, EBADF);
        return;
    }
    std::string& content = node->second.content;
    if (in.opcode == FUSE_READ) {
        const auto read = bodyAs<fuse_read_in>(body);
        // substr clamps at the end: 10 bytes of content read at offset 8 with size 4096 give 2
        // bytes, and an offset at or past the end gives an empty reply.
        const std::string piece = read.offset < content.size() ? content.substr(read.offset, read.size) : std::string();
        answer(in.unique, 0, piece.data(), piece.size());
        ++m_readsAnswered;
    } else if (in.opcode == FUSE_WRITE) {
        const auto write = bodyAs<fuse_write_in>(body);
        // A write past the end first grows the content with nul bytes: 5 bytes written at offset 8
        // for 3 leave bytes 5 to 7 as nul.
        if (content.size() < write.offset + write.size) content.resize(write.offset + write.size);
        content.replace(write.offset, write.size, body + sizeof write, write.size);
        fuse_write_out out{};
        out.size = write.size;
        answer(in.unique, 0, &out, sizeof out);
    } else {
        answer(in.unique, 0);  // a flush or a sync: the data is where it is kept
    }
}

}  // namespace quorvel::testing
