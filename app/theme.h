#pragma once

#include <QString>

// The application style sheet: the console's whole theme, applied once before any window exists.
QString appStyleSheet();

// Maps the theme's font family to one that is installed here, so the console keeps its
// designed look on machines without it.
void installFontFallback();
