/*
 * Trims a signature to its qualified name by text search; without a "(" the whole text is
 * searched.
 */
#include "methodName.h"

std::string methodName(const std::string& signature)
{
    size_t b = signature.find('(');
    if (b == std::string::npos)
        b = signature.size();
    size_t g = 0;
    if (b > 0) {
        size_t blank = signature.rfind(' ', b - 1);
        if (blank != std::string::npos)
            g = blank + 1;
    }
    return signature.substr(g, b - g) + "()";
}
