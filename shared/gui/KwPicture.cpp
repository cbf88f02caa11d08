/*
 * Loads pictures from disk in two steps: the file's bytes are read into memory under a size limit,
 * then decoded by Qt's image reader. LoadPictureImage runs both and, between them, charges the
 * picture's announced width times height to a TPictureBudget if the caller gives one. A budget
 * passed to several loads makes them share its remaining pixels. Failures come back as an empty
 * result, with the reason in the optional error string.
 */
#include "KwPicture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <cerrno>
#include <cstring>

namespace kw {

std::optional<std::string> ReadPictureFile(const std::string& path, std::string* error, size_t maxBytes) {
  auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (error) *error = why;
    return std::nullopt;
  };
  // O_NONBLOCK: opening a FIFO never waits for a writer; the type is then checked on what was
  // opened, so a name swapped after a check cannot slip a device in.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("Cannot open the picture File=" + path + " (" + std::strerror(errno) + ")");
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("The picture File=" + path + " is not a regular file.");
  }
  // Checked before the buffer is sized, so the limit also bounds the memory taken; a file of
  // exactly maxBytes still passes.
  if (uint64_t(st.st_size) > maxBytes) {
    ::close(fd);
    return fail("The picture File=" + path + " is too large (" + std::to_string(st.st_size / (1 << 20)) +
                " MB; at most " + std::to_string(maxBytes >> 20) + " MB).");
  }
  std::string data;
  data.resize(size_t(st.st_size));
  size_t got = 0;
  // read() may return fewer bytes than asked for, so the loop goes on from got until the buffer is
  // full.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so it is kept for the message.
      const int e = errno;
      ::close(fd);
      return fail("Cannot read the picture File=" + path + " (" + std::strerror(e) + ")");
    }
    if (n == 0) break;  // shortened while read: what is there
    got += size_t(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

uint64_t PicturePixels(std::string_view bytes, const char* format) {
  // fromRawData does not copy: the caller's bytes must stay alive while the reader uses them.
  QByteArray array = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
  QBuffer buffer(&array);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format ? QByteArray(format) : QByteArray());
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return 0;
  // Widened before multiplying: 100000 x 100000 is 10,000,000,000, beyond a 32-bit int.
  return uint64_t(size.width()) * uint64_t(size.height());
}

bool TPictureBudget::Take(std::string_view bytes, const std::string& name, std::string* error) {
  const uint64_t pixels = PicturePixels(bytes);
  // A picture exactly as large as what is left passes and leaves 0.
  if (pixels > left_) {
    if (error)
      *error = "The picture " + name + " (" + std::to_string((pixels + 500000) / 1000000) +
               " megapixels) is more than the pictures of one message may hold together (" +
               std::to_string(total_ / 1000000) + " megapixels). Make it smaller or use fewer pictures.";
    return false;
  }
  left_ -= pixels;
  return true;
}

QImage LoadPictureImage(const std::string& path, std::string* error, TPictureBudget* budget, const char* format) {
  auto data = ReadPictureFile(path, error);
  if (!data) return {};
  if (budget && !budget->Take(*data, path, error)) return {};
  QByteArray array = QByteArray::fromRawData(data->data(), qsizetype(data->size()));
  QBuffer buffer(&array);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format ? QByteArray(format) : QByteArray());
  QImage img = reader.read();
  if (img.isNull() && error) *error = "Cannot read the picture File=" + path + " (" + reader.errorString().toStdString() + ")";
  return img;
}

}  // namespace kw
