#pragma once

#include <functional>
#include <mutex>

// A value made from something shared by the first reader that asks for it, and kept for the
// readers after it (what the replies make of one shared analysis). Readers that ask meanwhile
// wait for it; when making it throws, the next reader tries again.
template <class T> class MadeOnce
{
  public:
    const T &get(const std::function<T()> &make) const
    {
        std::call_once(m_once, [this, &make] { m_value = make(); });
        return m_value;
    }

  private:
    mutable std::once_flag m_once;
    mutable T m_value{};
};
