// Writes the program's icon as PNG files into a hicolor icon theme folder:
//   lanzhou-icons OUTPUT_FOLDER
// makes OUTPUT_FOLDER/<n>x<n>/apps/lanzhou-query.png for every size. Runs at build time.
#include <QDir>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

#include "app/app_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  // Drawing needs no screen.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  for (int size : lanzhou::app::kIconSizes) {
    const QString folder =
        QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[1])).arg(size);
    if (!QDir().mkpath(folder) || !lanzhou::app::DrawAppIcon(size).save(
                                      folder + QStringLiteral("/lanzhou-query.png"), "PNG")) {
      std::fprintf(stderr, "cannot write the %dx%d icon under %s\n", size, size, argv[1]);
      return 1;
    }
  }
  return 0;
}
