#include "quillmere-app/text/src/text_font.hpp"

namespace quillmere::app {
namespace {

// One per thread, empty at thread start.
thread_local std::optional<CpuFontSession> t_cpu_font_session;

}  // namespace

ScopedCpuFontSession::ScopedCpuFontSession(CpuFontSession session)
    : previous_(std::exchange(t_cpu_font_session, std::move(session))) {}

ScopedCpuFontSession::~ScopedCpuFontSession() { t_cpu_font_session = std::move(previous_); }

std::optional<CpuFontSession> current_cpu_font_session() { return t_cpu_font_session; }

}  // namespace quillmere::app
