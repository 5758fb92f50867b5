#include "ui/mainwindow.h"

void MainWindow::exportToFile() {}
