// Signals seen during an evaluation that holds the interpreter: the check that its poll makes for
// a pending signal (Ctrl-C), and the exception the signal's handler raised, kept so that the
// evaluation ends with it and the caller gets that very object.
//
// Python runs signal handlers on the main thread alone, when it holds the interpreter, so only an
// evaluation on that thread that keeps the interpreter (evaluate, audit) checks, and the others
// only while a host function applies a function it received (see for_apply): it asks
// PyErr_CheckSignals as its poll counts, every Poll::kEvery steps of work (without a timeout the
// steps are counted only where work repeats), with or without a timeout, and reads no clock for
// it. The kept exception lives in one slot that the main thread alone touches, while attached.
#pragma once

#include "compat.hpp"

#include "eval/options.hpp"
#include "ref.hpp"

namespace qivra_py::signals {

// Makes an evaluation with `options` check for signals when the calling thread is the main one;
// called attached, by an entry that stays attached until it has raised the evaluation's error.
void watch(qivra_core::Options& options) noexcept;

// `options` (a default set) with that check, or nullptr when the calling thread is not the main one.
const qivra_core::Options* watched_defaults() noexcept;

// The check for a function that a host function applies, which runs attached (also within an entry
// that lets go of the interpreter), when the calling thread is the main one; else none.
qivra_core::host::Interrupt for_apply() noexcept;

// The exception a signal handler raised that `error` stands for (a new reference, taken from the
// slot), or an empty Ref when it stands for none. Attached.
Ref exception_for(const qivra_core::Error& error);

}  // namespace qivra_py::signals
