#include "tenant_ledger/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qb::tenant_ledger {

namespace {

std::string fs_path(nb::handle path) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
  nb::object bytes = nb::steal(encoded);
  return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

// OSError (or its errno subclass) for `error_number`, naming the file(s).
[[noreturn]] void raise_os_error(int error_number, nb::handle filename, nb::handle filename2 = nb::handle()) {
  errno = error_number;
  PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename.ptr(), filename2.ptr());
  throw nb::python_error();
}

// Each returns 0 or the errno of the call that failed; they run without the GIL.

int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return 0;
}

int write_synced(const std::string& path, const char* data, size_t size) {
  // O_CREAT's mode only applies to a new file, so a leftover one is
  // restricted with fchmod before anything is written into it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return errno;
  int error = 0;
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::ftruncate(fd, 0) != 0) error = errno;
  if (!error) error = write_all(fd, data, size);
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  return error;
}

int sync_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  // Some file systems cannot sync a directory; the rename stands either way.
  if (::fsync(fd) != 0 && errno != EINVAL) error = errno;
  ::close(fd);
  return error;
}

}  // namespace

std::string read_file(nb::handle path) {
  const std::string location = fs_path(path);
  std::string content;
  int error = 0;
  {
    nb::gil_scoped_release released;
    const int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = errno;
    } else {
      char buffer[1 << 16];
      for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
          if (errno == EINTR) continue;
          error = errno;
          break;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<size_t>(count));
      }
      ::close(fd);
    }
  }
  if (error) raise_os_error(error, path);
  return content;
}

void replace_file(nb::handle temporary, nb::handle target, nb::handle directory, nb::str content) {
  const std::string temporary_path = fs_path(temporary);
  const std::string target_path = fs_path(target);
  const std::string directory_path = fs_path(directory);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(content.ptr(), &size);
  if (!data) throw nb::python_error();

  enum class Step { write, rename, sync_directory } failed = Step::write;
  int error = 0;
  {
    // `content` stays referenced by the caller, so its UTF-8 buffer lives on.
    nb::gil_scoped_release released;
    error = write_synced(temporary_path, data, static_cast<size_t>(size));
    if (!error && ::rename(temporary_path.c_str(), target_path.c_str()) != 0) {
      error = errno;
      failed = Step::rename;
    }
    if (!error) {
      error = sync_directory(directory_path);
      failed = Step::sync_directory;
    }
  }
  if (!error) return;
  switch (failed) {
    case Step::write:
      raise_os_error(error, temporary);
    case Step::rename:
      raise_os_error(error, temporary, target);
    case Step::sync_directory:
      raise_os_error(error, directory);
  }
}

}  // namespace qb::tenant_ledger
