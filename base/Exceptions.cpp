#include "base/Exceptions.h"
