/*
 * Turns a GIF held in memory, or in a resource of the module, into a list of complete pictures
 * that can be painted one at a time. Decoding happens once, up front: WIC supplies each frame's
 * pixels and metadata, and the frames are laid in order over one running canvas. A copy of that
 * canvas is stored per frame with its delay, so drawing needs no earlier frame and no WIC object.
 * Decoding yields null on a failed step rather than a partial animation. The caller keeps the
 * frame index and the timing.
 */
#include "host/windows/win_loading_picture.h"

#include <propidl.h>
#include <wincodec.h>

#include <algorithm>

#include "host/windows/win_com.h"

namespace quenwick::host {
namespace {

// Canvas pixels are 0x00RRGGBB, the layout a 32-bit BI_RGB bitmap has in memory; the top byte
// stays 0.
constexpr std::uint32_t kWhite = 0x00FFFFFF;

// One unsigned number of a frame's metadata, `fallback` where it is missing.
UINT MetadataNumber(IWICMetadataQueryReader* reader, const wchar_t* name, UINT fallback) {
  if (reader == nullptr) return fallback;
  PROPVARIANT value;
  PropVariantInit(&value);
  UINT result = fallback;
  if (SUCCEEDED(reader->GetMetadataByName(name, &value))) {
    // Only unsigned 8, 16 and 32-bit values are taken; a value of another type leaves the fallback
    // in place.
    if (value.vt == VT_UI1) result = value.bVal;
    if (value.vt == VT_UI2) result = value.uiVal;
    if (value.vt == VT_UI4) result = value.ulVal;
  }
  PropVariantClear(&value);
  return result;
}

// Lays a BGRA image with straight alpha over `canvas` at (left, top).
void Compose(std::vector<std::uint32_t>& canvas, int canvas_width, int canvas_height,
             const std::vector<std::uint8_t>& image, int width, int height, int left, int top) {
  for (int y = 0; y < height; ++y) {
    const int cy = top + y;
    // A frame may reach past the canvas: rows and columns outside it are skipped, which keeps the
    // index into `canvas` in range.
    if (cy < 0 || cy >= canvas_height) continue;
    for (int x = 0; x < width; ++x) {
      const int cx = left + x;
      if (cx < 0 || cx >= canvas_width) continue;
      const std::uint8_t* px = &image[(std::size_t(y) * width + x) * 4];
      const unsigned alpha = px[3];
      std::uint32_t& dst = canvas[std::size_t(cy) * canvas_width + cx];
      auto mix = [alpha](unsigned over, unsigned under) {
        // Adding 127 rounds to nearest instead of down: 0 over 200 at alpha 100 is 31000 / 255 =
        // 121.57, which gives 122. Alpha 0 keeps the canvas value and 255 replaces it.
        return (over * alpha + under * (255 - alpha) + 127) / 255;
      };
      const unsigned b = mix(px[0], dst & 0xff);
      const unsigned g = mix(px[1], (dst >> 8) & 0xff);
      const unsigned r = mix(px[2], (dst >> 16) & 0xff);
      dst = b | g << 8 | r << 16;
    }
  }
}

}  // namespace

// COM must be ready on the calling thread, or creating the factory fails and the result is null.
std::unique_ptr<LoadingPicture> LoadingPicture::Decode(std::string_view gif) {
  Com<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out())))) {
    return nullptr;
  }
  Com<IWICStream> stream;
  // The stream reads the caller's bytes in place, so `gif` must stay valid until this returns. The
  // finished picture holds its own pixels.
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(
          reinterpret_cast<BYTE*>(const_cast<char*>(gif.data())), DWORD(gif.size())))) {
    return nullptr;
  }
  Com<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                              decoder.out()))) {
    return nullptr;
  }
  UINT count = 0;
  if (FAILED(decoder->GetFrameCount(&count)) || count == 0) return nullptr;

  auto picture = std::make_unique<LoadingPicture>();
  {
    Com<IWICMetadataQueryReader> global;
    decoder->GetMetadataQueryReader(global.out());
    picture->width_ = int(MetadataNumber(global.get(), L"/logscrdesc/Width", 0));
    picture->height_ = int(MetadataNumber(global.get(), L"/logscrdesc/Height", 0));
  }

  std::vector<std::uint32_t> canvas;
  for (UINT i = 0; i < count; ++i) {
    Com<IWICBitmapFrameDecode> frame;
    if (FAILED(decoder->GetFrame(i, frame.out()))) return nullptr;
    UINT width = 0, height = 0;
    if (FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0) return nullptr;
    // Without a usable logical screen size the first frame's size becomes the canvas size, and
    // stays so for later frames.
    if (picture->width_ <= 0 || picture->height_ <= 0) {
      picture->width_ = int(width);
      picture->height_ = int(height);
    }
    if (canvas.empty()) {
      canvas.assign(std::size_t(picture->width_) * picture->height_, kWhite);
    }

    Com<IWICFormatConverter> converter;
    if (FAILED(factory->CreateFormatConverter(converter.out())) ||
        FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0.0,
                                     WICBitmapPaletteTypeCustom))) {
      return nullptr;
    }
    std::vector<std::uint8_t> image(std::size_t(width) * height * 4);
    if (FAILED(converter->CopyPixels(nullptr, width * 4, UINT(image.size()), image.data()))) {
      return nullptr;
    }

    Com<IWICMetadataQueryReader> meta;
    frame->GetMetadataQueryReader(meta.out());
    const int left = int(MetadataNumber(meta.get(), L"/imgdesc/Left", 0));
    const int top = int(MetadataNumber(meta.get(), L"/imgdesc/Top", 0));
    // Hundredths of a second; browsers treat the smallest delays as 100 ms.
    UINT delay = MetadataNumber(meta.get(), L"/grctlext/Delay", 10) * 10;
    // A stored delay of 1 is 10 ms and becomes 100; 2 is 20 ms and stands. A missing one counts as
    // 10, also 100 ms.
    if (delay < 20) delay = 100;
    const UINT disposal = MetadataNumber(meta.get(), L"/grctlext/Disposal", 0);

    // Taken before the frame is laid down, since disposal 3 has to bring back exactly this state.
    const std::vector<std::uint32_t> before = canvas;
    Compose(canvas, picture->width_, picture->height_, image, int(width), int(height), left, top);
    // Stored before disposal is applied: disposal changes only what the next frame is laid over,
    // never the frame just shown.
    picture->frames_.push_back(Frame{canvas, delay});
    if (disposal == 2) {  // back to the background: the window's white
      // Only the frame's own rectangle is cleared, clipped to the canvas: left 90 and width 20 on
      // a canvas 100 wide clear columns 90 to 99.
      for (int y = std::max(top, 0); y < std::min(top + int(height), picture->height_); ++y) {
        for (int x = std::max(left, 0); x < std::min(left + int(width), picture->width_); ++x) {
          canvas[std::size_t(y) * picture->width_ + x] = kWhite;
        }
      }
    } else if (disposal == 3) {  // back to what was there before
      canvas = before;
    }
  }
  return picture;
}

std::unique_ptr<LoadingPicture> LoadingPicture::FromResource(HINSTANCE instance, int id) {
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (found == nullptr) return nullptr;
  HGLOBAL loaded = LoadResource(instance, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return nullptr;
  // Resource memory stays mapped as long as the module is loaded, so it needs no copy and no
  // release.
  return Decode(std::string_view(static_cast<const char*>(data), SizeofResource(instance, found)));
}

void LoadingPicture::Draw(HDC dc, std::size_t index, const RECT& target) const {
  // An index past the end, or a picture without frames, paints nothing.
  if (index >= frames_.size()) return;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width_;
  info.bmiHeader.biHeight = -height_;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  SetStretchBltMode(dc, HALFTONE);
  // The whole canvas is stretched to fill `target`; keeping the proportions is up to the caller's
  // rectangle.
  StretchDIBits(dc, target.left, target.top, target.right - target.left, target.bottom - target.top,
                0, 0, width_, height_, frames_[index].pixels.data(), &info, DIB_RGB_COLORS, SRCCOPY);
}

}  // namespace quenwick::host
