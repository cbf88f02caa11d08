#pragma once
// Pictures from files and messages of outside origin: a file is read only when it is a regular
// file of bounded size (a device, FIFO or folder named as a picture is never read, so it can
// neither exhaust memory nor hang the window), and decoding is held to a pixel budget checked
// from the picture's header before any pixel is decoded.
#include <QImage>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw {

// The largest picture file read (bytes).
inline constexpr size_t kMaxPictureFileBytes = size_t(64) << 20;

// Reads a picture file's bytes. Refuses, with `error` set to a message naming the file, anything
// that is not a regular file once opened (checked on the open file, not on the name), a file
// larger than maxBytes, or one that cannot be read.
std::optional<std::string> ReadPictureFile(const std::string& path, std::string* error = nullptr,
                                           size_t maxBytes = kMaxPictureFileBytes);

// Width x height a picture's header announces (0 when it cannot be read), without decoding it.
uint64_t PicturePixels(std::string_view bytes, const char* format = nullptr);

// The pixels all the pictures of one text (a memo, a newsletter) may decode to together: ten
// photos of 24 megapixels pass.
class TPictureBudget {
 public:
  static constexpr uint64_t kDefaultPixels = uint64_t(250) * 1000 * 1000;
  explicit TPictureBudget(uint64_t pixels = kDefaultPixels) : total_(pixels), left_(pixels) {}
  // Takes the picture's pixels from the budget; false (and nothing taken) when they exceed
  // what is left, with `error` set to a message naming the picture.
  bool Take(std::string_view bytes, const std::string& name, std::string* error = nullptr);
  uint64_t Left() const { return left_; }

 private:
  uint64_t total_, left_;
};

// A picture file decoded (the first frame of an animation): empty with `error` set when the file
// is refused by ReadPictureFile, exceeds the budget (when one is given) or cannot be decoded.
QImage LoadPictureImage(const std::string& path, std::string* error = nullptr, TPictureBudget* budget = nullptr,
                        const char* format = nullptr);

}  // namespace kw
