#pragma once
// What the handlers print with: the spooler, the clinic's choice of printer per page kind, and the
// browser that makes screens of the web client into PDFs.

#include <functional>
#include <string>

#include "printer/printers.hpp"
#include "printer/render.hpp"
#include "printer/spooler.hpp"

namespace sv::printer {

struct Print {
  printer::Spooler Spooler;
  printer::Printers* Choices = nullptr;
  // The browser's program path; throws ErrNoBrowser.
  std::function<std::string()> Browser;
  // The PDF of a page drawn by that browser; throws the render's failure.
  std::function<std::string(const Ctx&, const std::string& browser, const Page&)> Render;
};

}  // namespace sv::printer
