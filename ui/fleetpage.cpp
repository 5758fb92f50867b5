#include "ui/mainwindow.h"

void MainWindow::renderFleet() {}
