#pragma once

#include <QString>

// Numbers as the service writes them in messages, findings and answers: one place, so that an
// alert, an insight and an answer about the same temperature read alike.
namespace NumberText {

inline QString fixed(double value, int decimals)
{
    return QString::number(value, 'f', decimals);
}

inline QString percent(double value)
{
    return fixed(value, 1) + QStringLiteral(" %");
}

inline QString celsius(double value)
{
    return fixed(value, 1) + QStringLiteral(" °C");
}

} // namespace NumberText
