// Saves the whole X screen as a PNG: x11_screenshot OUT.png
#include <gdk/gdk.h>

#include <cstdio>

// Exits 2 on wrong usage, 1 when no display opens or the screen cannot be read or saved, and 0
// once the PNG is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x11_screenshot OUT.png\n");
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "x11_screenshot: no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  // Grabs the root window from its origin at full width and height.
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError* error = nullptr;
  if (!shot || !gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "x11_screenshot: %s\n", error ? error->message : "could not read the screen");
    return 1;
  }
  return 0;
}
