#include "services/ServiceOrigin.hpp"
