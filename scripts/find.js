#!/usr/bin/env node
// "/user/fnkukei": searches the caller's files, devices and tasks by a name fragment. The
// request's parameters come on standard input with the database settings; see findlib.js.
'use strict';

require('./findlib').main(async (input) => input);
