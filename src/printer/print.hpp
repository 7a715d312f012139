#pragma once
// What the handlers print with: the spooler and the clinic's choice of printer per page kind.

#include "printer/printers.hpp"
#include "printer/spooler.hpp"

namespace sv::printer {

struct Print {
  printer::Spooler Spooler;
  printer::Printers* Choices = nullptr;
};

}  // namespace sv::printer
