-- speakerd database, SQLite form for the encrypted lite-mode file. Same tables, columns and
-- defaults as the MySQL script; applied automatically when the file is new.

CREATE TABLE IF NOT EXISTS `sbox_users` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `user_name` varchar(45) NOT NULL,
  `user_pass` varchar(255) NOT NULL,
  `user_type` int(11) NOT NULL DEFAULT 0,
  `user_level` int(11) NOT NULL DEFAULT 800,
  `play_level` int(11) NOT NULL DEFAULT 5,
  `master_id` int(11) NOT NULL DEFAULT -1,
  `ctime` timestamp NOT NULL DEFAULT (datetime('now','localtime')),
  `status` int(11) NOT NULL DEFAULT 0,
  `mask` varchar(100) NOT NULL DEFAULT '1111111111111111111111111111111111111111111',
  `beizhu` varchar(2000) NOT NULL DEFAULT 'Tk9USElORw==',
  `dingshi` varchar(45) NOT NULL DEFAULT '1',
  `shangchuan` varchar(45) NOT NULL DEFAULT '1',
  `qianfei` varchar(45) NOT NULL DEFAULT '0',
  `jiankong` varchar(45) NOT NULL DEFAULT '1',
  `cdnpath` varchar(100) NOT NULL DEFAULT 'http://127.0.0.1/',
  `token` varchar(200) NOT NULL DEFAULT 'none',
  `nickname` varchar(45) NOT NULL DEFAULT 'nickname',
  `nickface` varchar(45) NOT NULL DEFAULT 'u1.jpg',
  `winfo` varchar(1000) NOT NULL DEFAULT 'none',
  CONSTRAINT `username` UNIQUE (`user_name`)
);

CREATE TABLE IF NOT EXISTS `sbox_device_info` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `user_id` int(11) NOT NULL DEFAULT -1,
  `device_type` int(11) NOT NULL DEFAULT -1,
  `device_status` int(11) NOT NULL DEFAULT -1,
  `device_name` varchar(45) NOT NULL DEFAULT 'default',
  `device_code` varchar(45) NOT NULL DEFAULT '0000',
  `device_seed` varchar(45) NOT NULL DEFAULT '0000',
  `node_id` int(11) NOT NULL DEFAULT -1,
  `updatetime` datetime NOT NULL DEFAULT (datetime('now','localtime')),
  `tag1` varchar(200) NOT NULL DEFAULT 'default',
  `tag2` varchar(200) NOT NULL DEFAULT 'default',
  `userid_seed` varchar(50) NOT NULL,
  `vol` int(11) NOT NULL DEFAULT -1,
  `status` int(11) NOT NULL DEFAULT -1,
  `kind` int(11) NOT NULL DEFAULT -1,
  `iswarning` int(11) NOT NULL DEFAULT 0,
  `furl` varchar(200) NOT NULL DEFAULT '_NONE.mp3',
  `burl` varchar(200) NOT NULL DEFAULT '_NONE.mp3',
  `changetime` timestamp NOT NULL DEFAULT (datetime('now','localtime')),
  `jwd` varchar(45) NOT NULL DEFAULT '116.40389220333873|39.91411461844903',
  `py` int(11) NOT NULL DEFAULT 0,
  `pyl` int(11) NOT NULL DEFAULT 0,
  `rt` int(11) NOT NULL DEFAULT 0,
  `rtl` int(11) NOT NULL DEFAULT 0,
  `xhstatus` varchar(200) NOT NULL DEFAULT '0',
  `qianfeiinfo` varchar(1000) NULL DEFAULT '正常使用',
  CONSTRAINT `userid_seed` UNIQUE (`userid_seed`)
);

CREATE TABLE IF NOT EXISTS `sbox_node` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `node_name` text NOT NULL,
  `nodeip` varchar(45) NOT NULL,
  `nodeport1` int(11) NOT NULL,
  `nodeport2` int(11) NOT NULL,
  `nodeport3` int(11) NOT NULL,
  `nodeport4` int(11) NOT NULL,
  `nodeport5` int(11) NOT NULL,
  `nodeuserid` int(11) NOT NULL,
  `detail` varchar(45) NOT NULL,
  `nodeip_userid` varchar(45) NULL DEFAULT NULL,
  `node_work` int(11) NOT NULL DEFAULT 0,
  `node_port6` int(11) NOT NULL DEFAULT 20004,
  `cdnpath` varchar(100) NOT NULL DEFAULT 'http://127.0.0.1/'
);

CREATE TABLE IF NOT EXISTS `sbox_group` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `userid` int(11) NOT NULL DEFAULT 0,
  `group_name` varchar(200) NOT NULL,
  `time` timestamp NOT NULL DEFAULT (datetime('now','localtime')),
  `nodeid` int(11) NOT NULL DEFAULT -1,
  `msurl` varchar(405) NOT NULL DEFAULT 'none'
);

CREATE TABLE IF NOT EXISTS `group_seed` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `gid` int(11) NOT NULL,
  `seed` varchar(45) NOT NULL,
  `userid` int(11) NOT NULL,
  `gidseed` varchar(45) NOT NULL DEFAULT 'none',
  `devid` int(11) NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS `userfile` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `userid` int(11) NOT NULL,
  `filename` varchar(200) NOT NULL,
  `url` varchar(300) NOT NULL,
  `len` int(11) NOT NULL DEFAULT 300,
  `crl` varchar(300) NOT NULL,
  `time` timestamp NOT NULL DEFAULT (datetime('now','localtime')),
  `mark` int(11) NOT NULL DEFAULT 0,
  `markid` int(11) NOT NULL DEFAULT -1,
  `ziuse` int(11) NOT NULL DEFAULT 0,
  `sizeByte` int(11) NOT NULL DEFAULT 1024000,
  `enable` int(11) NOT NULL DEFAULT 1,
  CONSTRAINT `filename` UNIQUE (`filename`, `userid`)
);

CREATE TABLE IF NOT EXISTS `sharefiles` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `userid` int(11) NOT NULL DEFAULT 0,
  `path` varchar(2000) NOT NULL DEFAULT 'none',
  `uname` varchar(2000) NOT NULL DEFAULT 'none',
  `detail` varchar(2000) NOT NULL DEFAULT 'none',
  `count` int(11) NOT NULL DEFAULT 0,
  `weight` int(11) NOT NULL DEFAULT 0,
  `fileid` int(11) NOT NULL DEFAULT 0,
  CONSTRAINT `id_UNIQUE` UNIQUE (`id`)
);

CREATE TABLE IF NOT EXISTS `swap_info` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `url` varchar(200) NOT NULL,
  `title` varchar(2000) NOT NULL,
  `type` varchar(45) NOT NULL,
  `to` varchar(200) NOT NULL
);

CREATE TABLE IF NOT EXISTS `task` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `userid` int(11) NOT NULL,
  `start_time` int(11) NOT NULL,
  `task_name` varchar(200) NOT NULL DEFAULT 'taskname',
  `nodeid` int(11) NOT NULL DEFAULT 0,
  `len` int(11) NOT NULL DEFAULT 0,
  `enable` int(11) NOT NULL DEFAULT 0,
  `week` int(11) NOT NULL DEFAULT 1111111,
  `kind` int(11) NOT NULL DEFAULT 1,
  `startdate` int(11) NOT NULL DEFAULT 0,
  `enddate` int(11) NOT NULL DEFAULT 0,
  `jiange` int(11) NOT NULL DEFAULT 0,
  `statu` int(11) NOT NULL DEFAULT 0,
  `groupid` int(11) NOT NULL DEFAULT 0,
  `fileids` varchar(6000) NOT NULL DEFAULT '0',
  `snids` varchar(6000) NOT NULL DEFAULT '0'
);

CREATE TABLE IF NOT EXISTS `taskfile` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `taskid` int(11) NOT NULL,
  `fileid` int(11) NOT NULL
);

CREATE TABLE IF NOT EXISTS `taskseed` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `taskid` int(11) NOT NULL,
  `devseedid` int(11) NOT NULL
);

CREATE TABLE IF NOT EXISTS `taskgroup` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `userid` int(11) NOT NULL,
  `groupname` varchar(200) NOT NULL DEFAULT 'none',
  `status` int(11) NOT NULL DEFAULT 0,
  `taskids` int(11) NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS `taskpop` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `time` timestamp NOT NULL DEFAULT (datetime('now','localtime')),
  `taskid` int(11) NULL DEFAULT 0,
  `status` int(11) NOT NULL DEFAULT 0,
  `userid` int(11) NOT NULL DEFAULT 0,
  `seeds` varchar(6000) NULL DEFAULT NULL,
  `urls` varchar(6000) NULL DEFAULT NULL,
  `kind` int(11) NOT NULL DEFAULT 0,
  `jiange` int(11) NOT NULL DEFAULT 0,
  `ip` varchar(45) NULL DEFAULT NULL,
  `port` int(11) NULL DEFAULT NULL,
  `len` int(11) NULL DEFAULT 0,
  `playmode` int(11) NULL DEFAULT 0,
  `info` varchar(200) NOT NULL DEFAULT 'none'
);

CREATE TABLE IF NOT EXISTS `warningplant` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `snids` varchar(20000) NOT NULL DEFAULT 'none',
  `url` varchar(1000) NOT NULL DEFAULT 'none',
  `name` varchar(200) NOT NULL DEFAULT 'none',
  `userid` int(11) NOT NULL DEFAULT 1,
  `status` int(11) NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS `warregister` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `sn` varchar(32) NOT NULL DEFAULT 'sn',
  `kind` int(11) NOT NULL DEFAULT 0,
  `url` varchar(1000) NOT NULL DEFAULT 'url',
  `devname` varchar(500) NOT NULL DEFAULT 'Device_name',
  `filename` varchar(500) NOT NULL DEFAULT 'File_Name',
  `userid` int(11) NOT NULL DEFAULT 0,
  `fb` int(11) NOT NULL DEFAULT 1
);

CREATE TABLE IF NOT EXISTS `warning` (
  `id` int(11) NOT NULL PRIMARY KEY,
  `userid` int(11) NOT NULL,
  `seed` varchar(100) NOT NULL,
  `cmd1` varchar(1000) NULL DEFAULT 'null',
  `cmd2` varchar(1000) NULL DEFAULT 'null',
  `ip` varchar(45) NOT NULL,
  `portwr` int(11) NOT NULL,
  `portct` int(11) NOT NULL,
  `enable` int(11) NOT NULL DEFAULT 0,
  `shenhe` int(11) NOT NULL DEFAULT 0,
  `play_nodeid` int(11) NOT NULL DEFAULT 0,
  `hostname` varchar(100) NULL DEFAULT 'localhost',
  `count` int(11) NOT NULL DEFAULT 0,
  `update` timestamp NOT NULL DEFAULT (datetime('now','localtime'))
);

CREATE TABLE IF NOT EXISTS `autowarning` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `userid` int(11) NOT NULL,
  `seed` varchar(100) NOT NULL,
  `url_bihe` varchar(200) NOT NULL DEFAULT 'url',
  `url_duankai` varchar(200) NOT NULL DEFAULT 'url',
  `ip` varchar(45) NOT NULL DEFAULT '0.0.0.0',
  `portct6` int(11) NOT NULL DEFAULT 6,
  `enable` int(11) NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS `rizhi` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `userid` int(11) NOT NULL DEFAULT 0,
  `info` varchar(3000) NOT NULL DEFAULT 'noe',
  `kind` int(11) NOT NULL DEFAULT 0,
  `level` int(11) NOT NULL DEFAULT 0,
  `time` timestamp NOT NULL DEFAULT (datetime('now','localtime'))
);

CREATE TABLE IF NOT EXISTS `xieyi_mod` (
  `id` INTEGER PRIMARY KEY AUTOINCREMENT,
  `xieyi` longtext NOT NULL,
  `kind` int(11) NOT NULL
);

-- The node this server runs as; its address and ports are rewritten at every scheduler start.
INSERT OR IGNORE INTO `sbox_node` (`id`, `node_name`, `nodeip`, `nodeport1`, `nodeport2`, `nodeport3`, `nodeport4`,
                                `nodeport5`, `nodeuserid`, `detail`, `nodeip_userid`, `node_work`, `node_port6`)
VALUES (1, '服务', '127.0.0.1', 3333, 6003, 6006, 6002, 6003, 1, 'none', '1', 0, 6004);
