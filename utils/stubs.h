// One-line functions that fill slots of interface tables.
//
// Each name is an overload set: a plain function for the no-argument case (and for direct
// calls) plus a template whose parameters and return type are deduced from the slot it is
// assigned to, so the same name fits a slot of any signature:
//
//     bool (*can_x)(Foo *, int) = stub_return_true;     // deduces <Foo *, int>
//     Bar *(*get_bar)(Foo *) = stub_return_null;        // deduces <Bar *, Foo *>
//     DLGPROC proc = stub_return_null;                  // a dialog procedure that handles nothing
//
// Calling conventions are not part of the deduction, so the dialog-procedure case relies on
// the single 64-bit Windows calling convention.
#pragma once

bool stub_return_true();
bool stub_return_false();
// Aborts the program. Placed after a consistency check that marks an impossible case, so that
// control never continues past it.
[[noreturn]] void unreachable_abort();

template <class... A>
bool stub_return_true(A...)
{
    return true;
}

template <class... A>
bool stub_return_false(A...)
{
    return false;
}

// Returns a value-initialised R: 0, false or a null pointer. A direct call names R:
// stub_return_null<int>().
template <class R, class... A>
R stub_return_null(A...)
{
    return R{};
}

template <class R, class... A>
[[noreturn]] R unreachable_abort(A...)
{
    unreachable_abort();
}
