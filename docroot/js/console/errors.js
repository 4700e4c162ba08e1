// What the operator reads when the web API refuses something. The API answers with short tokens
// ("_FALSE6", "ER_REJECT", "102", ...) whose meaning sometimes depends on the endpoint or on the
// `code` beside them; this table is the only place that turns them into sentences, so a token
// never reaches the screen as it is.
//
// Keys, most specific first: "<path> <token>#<code>", "<path> <token>", "<token>#<code>", "<token>".

const INCOMPLETE = 'The console sent an incomplete request (a required field was missing). Reload the page and try again.';
const SESSION_UNKNOWN = 'The server no longer knows this sign-in (it may have been restarted with other accounts). Please sign in again.';
const SESSION_REPLACED = 'Your session has ended because this account signed in somewhere else. Please sign in again.';
const LITE = 'This needs the MySQL database: the server runs in lite mode (dbk=0), which keeps no device names, groups or timetable.';
const DATABASE = 'The server\'s database refused the request. Try again; if it keeps failing, look at the server log.';

export const MESSAGES = {
  // request shape
  'uni_error1': INCOMPLETE,
  'uni_error2': INCOMPLETE,
  'Parer': INCOMPLETE,
  'Paruser': INCOMPLETE,
  'Paruser ': INCOMPLETE,
  'ParER': INCOMPLETE,
  'ParERuser': INCOMPLETE,
  'ParERuser_add_dev': INCOMPLETE,
  'ParERuser_gtoken': 'Enter both a user name and a password.',
  'Parusersss': INCOMPLETE,

  // who is asking
  'ER_': SESSION_UNKNOWN,
  '_FALSE5': SESSION_UNKNOWN,
  '_FALSE51': SESSION_UNKNOWN,
  '_FALSE52': SESSION_UNKNOWN,
  '_FALSE6': SESSION_REPLACED,
  '_FALSE7': LITE,
  'sskey_error': 'The server key does not match this server\'s configuration.',
  'sskey_ER': 'The server key does not match this server\'s configuration.',
  'ER_REJECT': 'Wrong user name or password.',
  'ER_UPS': 'The password was right, but the server could not store the new session. Try again.',
  'REID_ER': 'The account could not be created.',
  'tp_ER': 'The database tables can only be created on a MySQL server, not in lite mode.',
  'excvp_ER': 'The database tables could not be created.',
  'dbk': LITE,

  // shared
  'snlist_error': 'Choose at least one device first.',
  'ER_EXE': DATABASE,
  '/user/gtoken ER_EXE': 'The server could not check the password because its database did not answer.',
  'exec_error': 'The server\'s database could not store or read the warning plan or registration.',

  // devices
  '_FALSE4': 'Enter the 32-character serial number and the 32-character device code.',
  '_FALSE3': 'Enter the 32-character serial number and the 32-character device code.',
  '_FALSE2': 'The serial number and the device code must each be exactly 32 characters.',
  'Range ER': 'The debug level must be between 0 and 3.',
  'no Need to add device on lite mode.': 'In lite mode every device that connects is listed by itself; there is nothing to add.',
  'No Need to del device': 'In lite mode devices are not stored, so there is nothing to delete.',

  // device groups
  '102': 'Some of the chosen devices are not yours. The group\'s old members were removed and nothing was added; choose your own devices and save again.',
  '103': 'The chosen devices could not be looked up; the group\'s old members were removed. Save the group again.',
  '104': 'The group\'s new members could not be stored; the group is empty now. Save the group again.',

  // warning registrations
  'unline_error#-1': 'This device has not connected to the server since it started, so it cannot be told its alarm audio.',
  'unline_error#-2': 'This device is offline; it must be online to be told its alarm audio.',
  'unline_error': 'This device is not online.',
  'exec_error#-2': 'The device was told, but the registration could not be stored; it was cleared again.',

  // files and speech
  'NoFile in FormData': 'No file was sent. Choose an MP3 file first.',
  'exc_error_ext': 'The file was converted but could not be added to your file list.',
  'Decode_error': 'The file could not be converted: it does not look like audio the encoder can read (is it an MP3?).',
  '/user/savettsfile _FALSE7': 'No speech was made: the speech program on the server produced no audio (is espeak-ng installed?).',
  '/user/ttsplayfile _FALSE7': 'No speech was made: the speech program on the server produced no audio (is espeak-ng installed?).',
  'ER_EXE1': 'That file is no longer in your list.',
  'ER_EXE2': 'Your file list could not be read.',
  '/user/delfile ER_EXE3': 'The file could not be removed from your list.',
  'this opt on lite devs / You can delete it By yourself /in dir of file save base dir':
    'In lite mode files are not deleted from here: remove them from the server\'s etc/docroot/mp3 folder.',
  'name_error': 'The file name needs a name and an extension of letters and digits, such as bell.mp3.',
  'write_error': 'The server could not write the file (disk full, or no permission on etc/docroot?).',
  'size_error': 'The file is larger than the server accepts (maxMultiPartSize in the [listener] settings).',

  // timetable
  'start_time h:m:s': 'The start time must be hours:minutes:seconds, such as 7:30:00.',
  '/user/add_task _FALSE5#-8': 'Choose at least one device and at least one file.',
  '/user/add_task _FALSE5#-7': 'The task was stored without its devices or files. Open it and set them again.',
  '/user/editsns_task _FALSE5#-8': 'Choose at least one device.',
  '/user/editfiles_task _FALSE5#-8': 'Choose at least one file.',
  '/user/edit_task _FALSE7': INCOMPLETE,
  '/user/add_task ER_EXE3': 'The task could not be stored.',
  '/user/getone_task 1': 'This task no longer exists.',
  '/user/getone_task 2': 'This task could not be read.',
  'Task is Working': 'This task is already running, or its start is waiting for the scheduler.',
  'fuckU_ass_hole': 'A start or stop request of yours is still waiting for the scheduler. Try again in a second.',
  '/user/stoptask fuckU_ass_hole1': 'The server could not check which of your tasks are running.',
  '/user/stoptask fuckU_ass_hole2': 'None of your tasks is running.',
  '/user/stoptask fuckU_ass_hole3': 'The stop request could not be queued.',
  '/user/tmpstoppl fuckU_ass_hole1': 'This temporary play is no longer running.',
  '/user/tmpstoppl fuckU_ass_hole2': 'Your temporary plays could not be read.',
  // temporary plays answer a number under ES
  '/user/tmpstartpl ES6': 'Choose at least one device.',
  '/user/tmpstartpl ES5': 'The chosen devices could not be read.',
  '/user/tmpstartpl ES4': 'None of the chosen devices is registered to your account.',
  '/user/tmpstartpl ES3': 'Choose at least one file.',
  '/user/tmpstartpl ES2': 'The chosen files could not be read.',
  '/user/tmpstartpl ES1': 'None of the chosen files is in your list.',
  '/user/tmplistpl ES1': 'Your temporary plays could not be read.',

  // transport, not tokens of the API
  'http:413': 'The request is larger than the server accepts (maxMultiPartSize / maxRequestSize in [listener]).',
  'http:503': 'The server is busy (all connection handlers in use). Try again in a moment.',
  'http:network': 'The server cannot be reached. Check that speakerd is running and the address is right.',
  'http:timeout': 'The server did not answer in time.',
  'http:bad-reply': 'The server answered something the console does not understand. Is this speakerd?',
};

// Tokens that mean the console's session is gone (unless the endpoint gives them another
// meaning above); the console then returns to the sign-in page.
const SESSION_TOKENS = new Set(['ER_', '_FALSE5', '_FALSE51', '_FALSE52', '_FALSE6']);

export function endsSession(path, token, code) {
  const t = String(token);
  if (!SESSION_TOKENS.has(t)) {
    return false;
  }
  const own = [`${path} ${t}#${code}`, `${path} ${t}`];
  return !own.some((k) => Object.prototype.hasOwnProperty.call(MESSAGES, k));
}

// The sentence for a refusal of path. token is the `info` text (or "ES<n>", "dbk", "http:..."),
// code the `code` number when there was one. fallback is said when the table has nothing.
export function sentenceFor(path, token, code, fallback) {
  const t = token === undefined || token === null ? '' : String(token);
  const keys = [];
  if (code !== undefined && code !== null) {
    keys.push(`${path} ${t}#${code}`);
  }
  keys.push(`${path} ${t}`);
  if (code !== undefined && code !== null) {
    keys.push(`${t}#${code}`);
  }
  keys.push(t);
  for (const k of keys) {
    if (Object.prototype.hasOwnProperty.call(MESSAGES, k)) {
      return MESSAGES[k];
    }
  }
  return fallback || 'The server could not do this.';
}
