#!/usr/bin/env node
// "/user/fnckukei": as find.js, but the request's parameters are fetched once from speakerd's data
// relay port under the key given on standard input ("__key", "__port"); see findlib.js.
'use strict';

const { main, fetchRelay, ReplyError, ERRORS } = require('./findlib');

main(async (input) => {
    if (input.__key === undefined || input.__port === undefined)
        throw new ReplyError(ERRORS.missing);
    const params = await fetchRelay(input.__port, input.__key);
    if (!params)
        throw new ReplyError(ERRORS.missing);
    return params;
});
