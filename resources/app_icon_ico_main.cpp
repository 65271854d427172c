// app_icon_ico FILE: writes the application icon as a Windows icon file, for
// the resource script of the Windows build (resources/app_icon.ico is made
// with it; run it again after the drawing changed).
#include <stdlib.h>

#include <QGuiApplication>

#include <cstdio>
#include <fstream>

#include "resources/app_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: app_icon_ico FILE\n");
    return 2;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  int qtArgc = 1;
  QGuiApplication application(qtArgc, argv);
  const std::vector<std::uint8_t> bytes = ApplicationIconFile();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "app_icon_ico: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
