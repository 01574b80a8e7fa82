// Stands in for the host's x2form.h when a settings form's uic output is
// compiled in the tests: what the generated code needs of the promoted frame,
// a QFrame built with its parent.
#pragma once

#include <QtWidgets/QFrame>

class X2Form : public QFrame {
 public:
  explicit X2Form(QWidget *parent = nullptr) : QFrame(parent) {}
};
