#pragma once

#include <QString>

#include <optional>
#include <utility>

// What start-up steps and commands return: a value, or the message that says why there is none.
// Request handling throws instead (storage failures become a 500 in one place).
template <typename T> class Result
{
  public:
    Result(T value)
        : m_value(std::move(value))
    {}
    static Result failure(QString message) { return Result(std::move(message), nullptr); }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const { return *m_value; }
    T &value() { return *m_value; }
    const T &operator*() const { return *m_value; }
    const T *operator->() const { return &*m_value; }
    const QString &error() const { return m_error; }

  private:
    Result(QString message, std::nullptr_t)
        : m_error(std::move(message))
    {}

    std::optional<T> m_value;
    QString m_error;
};

// Success carries nothing.
template <> class Result<void>
{
  public:
    Result() = default;
    static Result failure(QString message)
    {
        Result result;
        result.m_error = std::move(message);
        result.m_failed = true;
        return result;
    }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const QString &error() const { return m_error; }

  private:
    QString m_error;
    bool m_failed = false;
};
