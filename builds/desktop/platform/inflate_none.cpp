#include "platform/inflater.h"

// This system has no inflate engine faster than zlib's.
std::unique_ptr<Inflater> fastInflater() {
    return nullptr;
}
