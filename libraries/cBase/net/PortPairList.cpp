/*
 * Converts port lists between text and pairs. The reader loops over items: NextIsDigit decides
 * whether an item starts, ReadPort consumes its digits, and the character behind them selects
 * single port, range or end. Pairs are appended as they are read, so the list's earlier content,
 * and items before a bad one, stay. The writer produces the form the reader accepts, for example
 * 80,1000:2000.
 */
#include "PortPairList.h"

#include <limits>

#include "Log.h"

namespace {

bool NextIsDigit(std::istream& is)
{
    const int c = is.peek();
    return c != std::char_traits<char>::eof() && c >= '0' && c <= '9';
}

bool AtEnd(std::istream& is)
{
    return is.peek() == std::char_traits<char>::eof();
}

// Reads the run of decimal digits that starts at the stream's next character (the caller has
// seen a digit there). False, with failbit set, when the number does not fit a port.
bool ReadPort(std::istream& is, unsigned short& port)
{
    // The whole digit run is consumed even after an overflow. Holding value at 65535 bounds the
    // next step to 655359, so a long run cannot overflow it: 70000 trips the check at its fifth
    // digit. On failure port keeps its old value.
    unsigned long value = 0;
    bool tooLarge = false;
    while (NextIsDigit(is)) {
        value = value * 10 + static_cast<unsigned long>(is.get() - '0');
        if (value > std::numeric_limits<unsigned short>::max()) {
            tooLarge = true;
            value = std::numeric_limits<unsigned short>::max();
        }
    }
    if (tooLarge) {
        logger.Write(Log::ERR, "PortPairList: port number out of range");
        is.setstate(std::ios::failbit);
        return false;
    }
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace

std::istream& operator>>(std::istream& is, PortPairList& list)
{
    while (NextIsDigit(is)) {
        unsigned short p = 0;
        if (!ReadPort(is, p))
            break;
        const int next = is.peek();
        if (next == ',') {
            logger.Write(Log::EVENT, "GatewayService: p: %d", p);
            if (p != 0)
                list.emplace_back(p, p);
            is.get();
            continue;
        }
        if (next == ':' || next == '-') {
            is.get();
            if (!NextIsDigit(is))
                break;
            unsigned short q = 0;
            if (!ReadPort(is, q))
                break;
            logger.Write(Log::EVENT, "GatewayService: p: %d:%d", p, q);
            // Ranges are stored low port first: 20:10 has p = 20 and q = 10, fails this test and
            // is added as (10, 20).
            if (p >= 1 && p <= q)
                list.emplace_back(p, q);
            else if (q != 0)
                list.emplace_back(q, p);
            if (!AtEnd(is))
                is.get();  // the separator after the range
            continue;
        }
        logger.Write(Log::EVENT, "GatewayService: p: %d", p);
        if (p != 0)
            list.emplace_back(p, p);
        break;
    }
    return is;
}

std::ostream& operator<<(std::ostream& os, const PortPairList& list)
{
    bool first = true;
    for (const auto& [low, high] : list) {
        if (!first)
            os << ',';
        first = false;
        os << low;
        if (high != low)
            os << ':' << high;
    }
    return os;
}
