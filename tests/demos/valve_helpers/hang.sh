#!/bin/sh
# A stand-in helper that never ends on its own.
exec sleep 60
