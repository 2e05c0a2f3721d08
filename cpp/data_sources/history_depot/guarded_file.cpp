// A file HDF5 changes through h5py's file-object driver, so that the disk
// writes are ours. HDF5 crashes in close when a write of its own fails (a full
// disk), so a write or truncation the disk refuses is never reported to it:
// from then on the file is worked on in memory, and the first refusal is
// raised once HDF5 is done. The file on disk is then left half-written, which
// the caller's marker says.
#include "depot.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace depot {
namespace {

[[noreturn]] void raise_errno(int err, nb::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

// A Python buffer held for the length of a call.
struct Buffer {
    Py_buffer view{};
    Buffer(nb::handle obj, int flags) {
        if (PyObject_GetBuffer(obj.ptr(), &view, flags | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    char* data() const { return static_cast<char*>(view.buf); }
    size_t size() const { return static_cast<size_t>(view.len); }
};

struct GuardedFile {
    nb::object path;
    int fd = -1;
    off_t pos = 0;
    bool in_memory = false;
    std::vector<char> image;  // the whole file, once the disk refused a change
    int refused = 0;          // errno of the first refusal

    // HDF5 takes the same lock on a file it opens for writing, unless told not
    // to, or told to go on where the file system has no locks.
    static bool lock_refused(int err) {
        const char* v = std::getenv("HDF5_USE_FILE_LOCKING");
        if (v && (strcasecmp(v, "FALSE") == 0 || std::strcmp(v, "0") == 0)) return false;
        return !(v && strcasecmp(v, "BEST_EFFORT") == 0 && err == ENOSYS);
    }

    explicit GuardedFile(nb::handle file_path) : path(nb::borrow(file_path)) {
        nb::object fs = nb::module_::import_("os").attr("fsencode")(file_path);
        fd = ::open(PyBytes_AsString(fs.ptr()), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) raise_errno(errno, path);
        int err = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        if (err && lock_refused(err)) {
            close();
            raise_errno(err, path);
        }
    }
    ~GuardedFile() { close(); }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    off_t disk_size() const {
        struct stat st;
        return ::fstat(fd, &st) == 0 ? st.st_size : 0;
    }

    off_t size() const { return in_memory ? static_cast<off_t>(image.size()) : disk_size(); }

    // The disk refused a change: the file as far as it was written moves to memory.
    void refuse(int err) {
        if (!refused) refused = err;
        if (in_memory) return;
        image.assign(static_cast<size_t>(disk_size()), 0);
        size_t done = 0;
        while (done < image.size()) {
            ssize_t n = ::pread(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        in_memory = true;
    }

    off_t seek(off_t offset, int whence) {
        pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos + offset : size() + offset;
        return pos;
    }

    // A read the disk fails reads as zeros, which HDF5 reports as damage.
    size_t read_at(char* to, size_t n) {
        if (in_memory) {
            size_t at = static_cast<size_t>(pos);
            size_t have = at < image.size() ? std::min(n, image.size() - at) : 0;
            if (have) std::memcpy(to, image.data() + at, have);
            return have;
        }
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd, to + done, n - done, pos + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && !refused) refused = errno;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        return done;
    }

    size_t readinto(nb::handle buffer) {
        Buffer b(buffer, PyBUF_WRITABLE);
        size_t n = read_at(b.data(), b.size());
        pos += static_cast<off_t>(n);
        return n;
    }

    nb::bytes read(Py_ssize_t n) {
        size_t want = n < 0 ? static_cast<size_t>(std::max<off_t>(0, size() - pos)) : static_cast<size_t>(n);
        std::vector<char> out(want);
        size_t got = read_at(out.data(), want);
        pos += static_cast<off_t>(got);
        return nb::bytes(out.data(), got);
    }

    size_t write(nb::handle buffer) {
        Buffer b(buffer, PyBUF_SIMPLE);
        size_t done = 0;
        while (!in_memory && done < b.size()) {
            ssize_t n = ::pwrite(fd, b.data() + done, b.size() - done, pos + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) refuse(n < 0 ? errno : ENOSPC);
            else done += static_cast<size_t>(n);
        }
        if (in_memory) {
            size_t end = static_cast<size_t>(pos) + b.size();
            if (image.size() < end) image.resize(end, 0);
            std::memcpy(image.data() + pos, b.data(), b.size());
        }
        pos += static_cast<off_t>(b.size());
        return b.size();
    }

    off_t truncate(nb::handle to) {
        off_t length = to.is_none() ? pos : nb::cast<off_t>(to);
        if (!in_memory && ::ftruncate(fd, length) != 0) refuse(errno);
        if (in_memory) image.resize(static_cast<size_t>(length), 0);
        return length;
    }

    // Closes the file; the first refusal, as the OSError it was.
    void finish() {
        close();
        if (refused) raise_errno(refused, path);
    }
};

}  // namespace

nb::object open_guarded(nb::handle path) { return nb::cast(new GuardedFile(path), nb::rv_policy::take_ownership); }

bool guarded_is_new(nb::handle file) { return nb::cast<GuardedFile&>(file).disk_size() == 0; }

void finish_guarded(nb::handle file) { nb::cast<GuardedFile&>(file).finish(); }

void close_guarded(nb::handle file) { nb::cast<GuardedFile&>(file).close(); }

void add_guarded_file(nb::module_& m) {
    nb::class_<GuardedFile>(m, "_GuardedFile")
        .def("seek", &GuardedFile::seek, "offset"_a, "whence"_a = SEEK_SET)
        .def("tell", [](GuardedFile& f) { return f.pos; })
        .def("read", &GuardedFile::read, "size"_a = -1)
        .def("readinto", &GuardedFile::readinto, "buffer"_a)
        .def("write", &GuardedFile::write, "buffer"_a)
        .def("truncate", &GuardedFile::truncate, "size"_a = nb::none())
        .def("flush", [](GuardedFile&) {});
}

}  // namespace depot
