#pragma once

#include <cmath>
#include <vector>

// A sum of doubles kept without rounding: numbers can be added and taken out again in any
// order, and value() is the exact sum rounded once to the nearest double (ties to even). So a
// total kept by adding and removing the parts that changed is, bit for bit, the total of the
// parts as they stand, whatever came and went before; and it equals a plain left-to-right sum
// whenever that one made no rounding error.
//
// The exact sum is held as non-overlapping partial sums in increasing magnitude (Shewchuk's
// expansions, as Python's math.fsum keeps them); a handful of doubles for values of similar size.
// Finite values only.
class ExactSum
{
  public:
    void add(double x)
    {
        size_t kept = 0;
        for (double y : m_partials) {
            if (std::fabs(x) < std::fabs(y))
                std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0)
                m_partials[kept++] = lo;
            x = hi;
        }
        m_partials.resize(kept);
        if (x != 0)
            m_partials.push_back(x);
    }
    void remove(double x) { add(-x); }

    double value() const
    {
        if (m_partials.empty())
            return 0;
        size_t n = m_partials.size() - 1;
        double hi = m_partials[n];
        double lo = 0;
        while (n > 0) {
            const double x = hi;
            const double y = m_partials[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0)
                break;
        }
        // Half-way cases: the partials below decide the direction of the rounding.
        if (n > 0 && ((lo < 0 && m_partials[n - 1] < 0) || (lo > 0 && m_partials[n - 1] > 0))) {
            const double y = lo * 2;
            const double x = hi + y;
            if (y == x - hi)
                hi = x;
        }
        return hi + 0.0; // a plain sum starting from 0 never gives -0
    }

  private:
    std::vector<double> m_partials;
};
