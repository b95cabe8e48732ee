// Draws the application icon, a white "V" on a rounded blue square, into the PNG named by argv[1],
// 256 pixels square or as many as argv[2] says (the window's heading takes a small one as it is,
// instead of scaling the large one down at every start). Drawn at build time so that the
// repository carries no binary image.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kSize = 256;

double distance_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax;
  double dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Coverage of the rounded square at (x, y), 0 outside and 1 inside, blended over one pixel.
double square_coverage(double x, double y) {
  constexpr double kRadius = 48;
  constexpr double kInset = 8;
  double cx = std::clamp(x, kInset + kRadius, kSize - kInset - kRadius);
  double cy = std::clamp(y, kInset + kRadius, kSize - kInset - kRadius);
  double outside = std::hypot(x - cx, y - cy) - kRadius;
  return std::clamp(0.5 - outside, 0.0, 1.0);
}

double v_coverage(double x, double y) {
  constexpr double kHalfWidth = 14;
  double d = std::min(distance_to_segment(x, y, 72, 76, 128, 184),
                      distance_to_segment(x, y, 184, 76, 128, 184));
  return std::clamp(kHalfWidth + 0.5 - d, 0.0, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  int size = kSize;
  if (argc == 3) {
    size = std::atoi(argv[2]);
  }
  if ((argc != 2 && argc != 3) || size < 1 || size > kSize) {
    std::fprintf(stderr, "usage: %s OUTPUT.png [SIZE, 1 to %d]\n", argv[0], kSize);
    return 2;
  }
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  int stride = gdk_pixbuf_get_rowstride(icon);
  guchar* pixels = gdk_pixbuf_get_pixels(icon);
  for (int row = 0; row < kSize; ++row) {
    for (int column = 0; column < kSize; ++column) {
      double x = column + 0.5;
      double y = row + 0.5;
      double shade = y / kSize;
      double v = v_coverage(x, y);
      double red = (1 - v) * (20 + 10 * shade) + v * 255;
      double green = (1 - v) * (110 - 40 * shade) + v * 255;
      double blue = (1 - v) * (220 - 60 * shade) + v * 255;
      guchar* pixel = pixels + row * stride + column * 4;
      pixel[0] = static_cast<guchar>(red);
      pixel[1] = static_cast<guchar>(green);
      pixel[2] = static_cast<guchar>(blue);
      pixel[3] = static_cast<guchar>(255 * square_coverage(x, y));
    }
  }
  if (size != kSize) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER);
    g_object_unref(icon);
    icon = scaled;
  }
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(icon, argv[1], "png", &error, nullptr);
  g_object_unref(icon);
  if (!saved) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error->message);
    g_error_free(error);
    return 1;
  }
  return 0;
}
