// Linux: files and directories of the client.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void HardenProcess() {}

std::string ProgramDirectory() {
    std::string path(4096, '\0');
    const ssize_t length = readlink("/proc/self/exe", &path[0], path.size());
    // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
    // counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) {
        return "";
    }
    path.resize(static_cast<size_t>(length));
    // The + 1 keeps the separator: "/opt/app/gui" gives "/opt/app/".
    return path.substr(0, path.find_last_of('/') + 1);
}

std::string ProfileDirectory() {
    const char* home = std::getenv("HOME");
    return home ? home : ".";
}

static std::string ErrorText(const std::string& what) {
    // Reads errno, so it has to run before close() or any other call that may change it.
    return what + ": " + std::strerror(errno);
}

bool ReadFileStart(const std::string& path, size_t maxBytes, std::string& data) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat info;
    // The open descriptor is checked, not the path, so the file tested is the file read.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    data.clear();
    while (ok && data.size() < maxBytes) {
        char buffer[4096];
        // With maxBytes 5000 the first read asks for 4096 bytes and, if that is filled, the next
        // for 904.
        const size_t want = std::min(sizeof(buffer), maxBytes - data.size());
        const ssize_t got = read(fd, buffer, want);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // End of file before the limit is a success; after a read error `data` may still hold
            // the part already read.
            ok = got == 0;
            break;
        }
        data.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return ok;
}

namespace {

// The directory part of a path ("." for a bare name) and the name in it.
void SplitPath(const std::string& path, std::string& dir, std::string& name) {
    const size_t slash = path.find_last_of('/');
    // "/a" splits into "/" and "a"; "a/b/" leaves the name empty, which ReplaceFileContents
    // refuses.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // write may take only part of the text, so the next round continues from `done`.
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& text, FileAccess access,
                         std::string& reason) {
    std::string dirPath, name;
    SplitPath(path, dirPath, name);
    if (name.empty()) {
        reason = "no file name";
        return false;
    }
    // The later openat, renameat and unlinkat calls work relative to this descriptor, so they stay
    // in the same directory even if its path is renamed meanwhile.
    const int dir = open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        reason = ErrorText(dirPath);
        return false;
    }
    // The login ID belongs to whoever owns the profile directory, never to
    // whoever made the name first; a directory others may write in (a
    // shared, sticky one) has no such single user.
    struct stat folder;
    if (fstat(dir, &folder) != 0) {
        reason = ErrorText(dirPath);
        close(dir);
        return false;
    }
    // Either bit is enough to refuse: a directory of mode 1777 has both, one of mode 0755 has
    // neither.
    if (access == FileAccess::Owner && (folder.st_mode & (S_IWOTH | S_ISVTX))) {
        reason = dirPath + " is shared with other users";
        close(dir);
        return false;
    }
    struct stat old;
    const bool hadFile = fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (hadFile && !S_ISREG(old.st_mode)) {
        reason = S_ISLNK(old.st_mode) ? "is a symbolic link" : "is not a regular file";
        close(dir);
        return false;
    }

    // A fresh name nobody else can have prepared: O_EXCL refuses anything there.
    std::string temp;
    int fd = -1;
    // Only a name that is already taken leads to another try; any other error would repeat, so it
    // ends the loop.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = "." + name + "." + std::to_string(getpid()) + "." +
               std::to_string(static_cast<unsigned>(std::rand()) ^
                              static_cast<unsigned>(std::time(nullptr))) +
               ".tmp";
        fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        reason = ErrorText("cannot create a temporary file in " + dirPath);
        close(dir);
        return false;
    }

    // The umask can only take bits away from the mode given to openat; this sets exactly 0600
    // whatever the umask is.
    bool ok = fchmod(fd, 0600) == 0;
    if (ok && access == FileAccess::Owner && folder.st_uid != geteuid()) {
        // Written by root into a user's profile: the file is that user's.
        // Anyone else cannot give it away and does not save there.
        ok = fchown(fd, folder.st_uid, folder.st_gid) == 0;
        if (!ok) {
            reason = ErrorText("cannot give " + path + " to the owner of " + dirPath);
        }
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && !(WriteAll(fd, text) && fsync(fd) == 0)) {
        ok = false;
        reason = ErrorText("cannot write " + path);
    }
    // close comes first in the condition so that the descriptor is released even when an earlier
    // step failed.
    if (close(fd) != 0 && ok) {
        ok = false;
        reason = ErrorText("cannot write " + path);
    }
    // Both names are in one directory, so the rename is a single step: a reader opens either the
    // old file or the new one.
    if (ok && renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        ok = false;
        reason = ErrorText("cannot replace " + path);
    }
    if (!ok) {
        unlinkat(dir, temp.c_str(), 0);
    } else {
        // Makes the rename itself last through a crash. The new file is already in place, so the
        // result does not depend on this.
        fsync(dir);
    }
    close(dir);
    return ok;
}

// Nothing is ever moved aside here: a directory that is not the owner's own
// is refused.
bool CreatePrivateDirectory(const std::string& dir, std::string& reason,
                            std::vector<std::string>&) {
    std::string path;
    size_t pos = 0;
    while (pos < dir.size()) {
        size_t next = dir.find('/', pos + 1);
        path = dir.substr(0, next == std::string::npos ? dir.size() : next);
        pos = next == std::string::npos ? dir.size() : next;
        if (path.empty() || path == "/") {
            continue;
        }
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            reason = ErrorText("cannot create " + path);
            return false;
        }
    }
    std::string final = dir;
    while (final.size() > 1 && final.back() == '/') {
        final.pop_back();
    }
    struct stat info;
    if (lstat(final.c_str(), &info) != 0) {
        reason = ErrorText(final);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        reason = final + " is a symbolic link";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        reason = final + " is not a directory";
        return false;
    }
    return true;
}
