#include "readdata/readfilter.h"

std::map<std::string, ReadFilterBuilder*>& readFilterRegistry()
{
  // A function-local map: registrations run from other units' static
  // initialisers, in an order nobody controls.
  static std::map<std::string, ReadFilterBuilder*> registry;
  return registry;
}

void registerReadFilter(const char* name, ReadFilterBuilder* builder)
{
  readFilterRegistry()[name] = builder;
}
