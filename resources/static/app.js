// Korvane's dashboard and log pages: plain JavaScript, no build step, nothing from the network
// but Korvane itself. Texts from the service (log lines, error texts) are shown as they come;
// everything is written with textContent, never as HTML.

const TEXTS = {
  en: {
    skip: 'Skip to content', 'nav.label': 'Pages', 'nav.dashboard': 'Dashboard', 'nav.logs': 'Logs',
    'terminals.title': 'Terminals',
    'terminals.maps': "Symbols are translated by the terminal's own map first, then by default.csv, then by the dashboard's symbol map below.",
    'terminals.empty': 'No terminal found yet. Start MetaTrader 5 with the Expert Advisor, or NinjaTrader 8 with the strategy.',
    'activity.title': 'Live activity', 'positions.title': 'Tracked positions', 'positions.empty': 'No open position tracked.',
    'trades.title': "Today's trade log", 'trades.empty': 'No trade event today.',
    'col.symbol': 'Symbol', 'col.side': 'Side', 'col.price': 'Price', 'col.terminals': 'Terminals', 'col.time': 'Time',
    'col.event': 'Event', 'col.source': 'Source', 'col.action': 'Action', 'col.lot': 'Lot', 'col.account': 'Account',
    'col.result': 'Result',
    'builder.title': 'Alert builder',
    'builder.hint': 'Fill in the form; paste the message into the TradingView alert and the address into its webhook field.',
    'builder.action': 'Action', 'builder.symbol': 'Symbol', 'builder.sl': 'Stop loss', 'builder.tp': 'Take profit',
    'builder.price': 'Price', 'builder.lot': "Lot (empty: each terminal's settings)", 'builder.id': 'Alert id (duplicate guard)',
    'builder.secret': 'Secret placeholder',
    'builder.secretHint': 'Replace it with your webhook secret, or press Show secret to fill in the stored one.',
    'builder.showSecret': 'Show secret', 'builder.noSecret': 'No webhook secret is set.',
    'settings.importChanges': 'These settings that change trading would change:\n{changes}',
    'settings.importSenders': 'The address the alert builder shows and the sender lists are kept as they are.',
    'builder.url': 'Webhook address:', 'builder.message': 'Alert message', 'builder.copy': 'Copy message',
    'builder.copyUrl': 'Copy address', 'builder.sample': 'Try with symbol', 'builder.preview': 'Dry run',
    'builder.count': '{n} characters: limit 4,000 in the alert message box, 40,960 from Pine alert()',
    'builder.tooLong': 'Too long for the alert message box (4,000 characters).',
    'builder.hasErrors': 'Fix the marked fields to copy the message.',
    'builder.copied': 'Copied.', 'builder.copyFailed': 'Copy failed: select the text and copy it by hand.',
    'builder.errSymbol': 'BUY and SELL need a symbol.', 'builder.errComma': 'A symbol cannot hold a comma or a control character.',
    'builder.errNumber': 'A number or a TradingView placeholder such as {{close}}.',
    'builder.errLot': 'A lot greater than 0 and at most 100, or empty.', 'builder.errId': 'At most 100 characters, no comma or control character.',
    'preview.none': 'No terminal is known: nothing would be sent.',
    'preview.paused': 'Trading is paused: this BUY or SELL would be refused.',
    'preview.send': 'would send', 'preview.skipped': 'skipped', 'preview.blocked': 'blocked', 'preview.error': 'error',
    'settings.title': 'Settings', 'settings.secret': 'Webhook secret', 'settings.saveSecret': 'Save secret',
    'settings.clearSecret': 'Remove secret', 'settings.session': 'TradingView session id',
    'settings.saveSession': 'Save session id', 'settings.pause': 'Pause new entries (BUY and SELL)',
    'settings.pauseHint': 'CLOSE, MODIFY and close-all still go through.',
    'settings.autostart': 'Start with Windows', 'settings.autostartOther': 'The entry starts another copy: {program}',
    'settings.symbolMap': 'Dashboard symbol map (one TRADINGVIEW=BROKER per line)', 'settings.saveMap': 'Save symbol map',
    'settings.backup': 'Configuration backup (without secrets)', 'settings.export': 'Export',
    'settings.importFile': 'Configuration file to import', 'settings.import': 'Import',
    'settings.danger': 'Positions and service', 'settings.closeAll': 'Close all positions', 'settings.logout': 'Quit Korvane',
    'settings.secretSet': 'A secret is set (its value is never shown).', 'settings.secretUnset': 'No secret is set: only this computer may send webhooks.',
    'settings.sessionSet': 'A session id is stored (its value is never shown).', 'settings.sessionUnset': 'No session id is stored.',
    'settings.saved': 'Saved.', 'settings.imported': 'Configuration imported.', 'settings.chooseFile': 'Choose a file first.',
    'settings.importKept': 'Configuration imported; kept the current {names} (an import never sets them).',
    'secret.warning': 'No webhook secret is set: a web page or a program on this computer could place orders, and only this computer may send webhooks. Generate a secret and put it in your alerts.',
    'secret.generate': 'Generate secret', 'secret.new': 'New secret (shown only this once; the alert builder now carries it)',
    'secret.generated': 'New secret generated: copy it into your alerts now, it is not shown again.',
    'confirm.generate': 'Replace the webhook secret? Alerts carrying the old one will be refused.',
    'settings.emptySecret': 'Type a secret first.', 'settings.mapLine': 'Line {n}: write TRADINGVIEW=BROKER.',
    'settings.closed': 'Close-all sent: {n} terminal(s).', 'settings.bye': 'Korvane is quitting.',
    'confirm.cancel': 'Cancel', 'confirm.ok': 'Confirm',
    'confirm.closeAll': 'Close every position on every terminal?', 'confirm.closeOne': 'Close every position on {id}?',
    'confirm.clearSecret': 'Remove the webhook secret? Webhooks from other machines will be refused.',
    'confirm.logout': 'Quit Korvane and TradingView Desktop?',
    'st.version': 'Version {v}', 'st.update': 'Version {v}: {latest} available', 'st.webhook': 'Webhook {url}',
    'st.updateReady': 'Version {v}: {latest} ready — click to install now', 'st.mustUpdate': 'Version {v} is no longer supported: update',
    'confirm.install': 'Install the update now? Korvane restarts right after (refused while a signal is on its way).',
    'st.secret': 'secret set', 'st.noSecret': 'no secret', 'st.tvCdp': 'TradingView: capturing ({page})',
    'st.tvPoller': 'Paper Trading: connected', 'st.tvOff': 'TradingView: not connected', 'st.streamOn': 'Live: connected',
    'st.streamOff': 'Live: reconnecting…', 'st.paused': 'PAUSED: new entries refused', 'st.running': 'Trading active',
    'term.status': 'Status', 'term.account': 'Account', 'term.balance': 'Balance', 'term.equity': 'Equity', 'term.pnl': "Day's P&L",
    'term.enabled': 'Enabled', 'term.close': 'Close positions', 'term.settings': 'Settings',
    'term.settingsOf': 'Settings of account {login} (used for its orders)', 'term.settingsTerm': 'Settings of this terminal',
    'term.lotMode': 'Lot mode', 'term.fixed': 'Fixed lot', 'term.riskPercent': 'Risk percent', 'term.lotValue': 'Lot',
    'term.riskValue': 'Risk % per trade', 'term.multiplier': 'Multiplier', 'term.maxDaily': 'Max daily loss (0: none)',
    'term.propMax': 'Prop max total loss (0: none)', 'term.propInitial': 'Prop initial balance (0: inferred)',
    'term.propTarget': 'Prop target profit (0: none)', 'term.maxLot': 'Max lot per entry (empty: none)', 'term.map': 'Symbol map', 'term.contract': 'NT8 contracts',
    'term.normal': 'Normal', 'term.micro': 'Micro', 'term.save': 'Save settings',
    'term.noBlock': 'No block', 'term.blockDaily': 'Blocked: daily loss limit reached', 'term.blockTarget': 'Blocked: prop target reached',
    'term.blockDrawdown': 'Blocked: prop drawdown limit reached', 'term.disabled': 'Disabled: receives no signal',
    'term.errNumber': '{field}: a number of at least 0.', 'term.errLot': 'Lot: from 0.01 to 100.', 'term.errRisk': 'Risk %: above 0 and at most 100.',
    'term.errWhole': '{field}: a whole number.',
    'status.connected': '● connected', 'status.detected': '◐ detected', 'status.offline': '○ offline',
    'feed.signal': '{action} {symbol}', 'feed.tv': 'TradingView {symbol}', 'feed.noTerminal': 'no terminal',
    'feed.refused': 'Webhook refused ({status}): {reason}', 'feed.execution': 'Execution on {terminal}: {action} {symbol} {lot}',
    'feed.ok': 'ok', 'feed.failed': 'failed', 'feed.slow': 'over the 3 s TradingView limit', 'feed.ms': '{ms} ms',
    'feed.capture': 'TradingView capture active',
    'logs.title': 'Live log', 'logs.level': 'Level', 'logs.all': 'All', 'logs.search': 'Search', 'logs.pause': 'Pause',
    'logs.resume': 'Resume', 'logs.count': '{shown} of {total} lines', 'logs.paused': '{n} new while paused',
    on: 'On', off: 'Off',
    'offline.banner': 'Korvane is not answering — nothing was sent. The controls come back when it answers again.',
    'offline.nothingSent': 'Korvane is not answering — nothing was sent.', 'offline.back': 'Korvane is answering again.',
    'term.lastUpdate': 'Not current: last update {time}', 'term.lastSeen': 'Offline: last seen {time}',
    'term.noAccount': 'no account reported yet', 'term.kindMt5': 'MetaTrader 5', 'term.kindNt8': 'NinjaTrader 8',
    'term.name': 'Name', 'term.sizing': 'Sizing', 'term.sizingOf': 'Sizing (used now)', 'term.adaptive': 'Adaptive',
    'term.sumFixed': 'Fixed lot {lot}', 'term.sumRisk': '{pct}% of the balance per trade (needs a stop loss)',
    'term.sumAdaptive': 'Adaptive: {base} lot, ×{heavy} after {n} losses in a row',
    'term.sumMult': ' · multiplier ×{m}', 'term.sumUnknown': 'Unknown lot mode "{mode}": every order 0.01 lot',
    'term.maxLotFact': 'Max lot per entry', 'term.none': 'none',
    'term.thisAccount': 'This account ({login})', 'term.thisTerminal': 'This terminal',
    'term.usedNow': '— used for orders now', 'term.notUsed': '— used when the terminal reports no account',
    'term.baseLot': 'Base lot', 'term.lossThreshold': 'Losses in a row before the heavy lot', 'term.heavyMult': 'Heavy lot multiplier',
    'term.errBase': 'Base lot: from 0.01 to 100.', 'term.errThreshold': 'Losses in a row: a whole number of at least 1.',
    'term.errHeavy': 'Heavy lot multiplier: above 0.',
    'term.copies': 'Copies on this terminal', 'term.holds': 'Holds {side} {symbol} (copied from {source})',
    'term.heldClose': 'CLOSE {symbol} held since {time}: {reason}', 'term.byHand': 'Check {symbol} by hand: {why}',
    'term.sendNow': 'Send close now', 'term.discard': 'Discard', 'term.discardByHand': 'Checked, remove',
    'term.sentNow': 'Held CLOSE of {symbol}: {outcome}.', 'term.discarded': 'Held CLOSE of {symbol} discarded.',
    'held.disabled': 'the terminal is switched off', 'held.offline': 'the terminal is offline',
    'held.detected': 'the Expert Advisor is not answering', 'held.not listed': 'the terminal is not listed',
    'held.write failed': 'its file could not be written',
    'confirm.sendNow': 'Send the held CLOSE of {symbol} to {name} now? It goes even though the terminal is switched off.',
    'confirm.discard': 'Discard the held CLOSE of {symbol} for {name}? The position stays open there unless you close it on that terminal.',
    'out.sent': 'close sent', 'out.dispatched': 'close sent', 'out.queued': 'close queued (written after the pause between two signals)',
    'out.failed': 'failed: the close could not be handed over', 'out.offline': 'not sent: the terminal is offline',
    'out.skipped': 'not sent: {reason}', 'out.blocked': 'not sent: blocked',
    'out.summary': '{failed} failed, {missed} not reached, {sent} sent.', 'out.none': 'No terminal was reached: nothing was sent.',
    'out.closeAll': 'Close-all:', 'out.closeOne': 'Close positions:',
    'counts.label': "Today's counts", 'counts.signals': 'Signals', 'counts.dispatched': 'Dispatched', 'counts.queued': 'Queued',
    'counts.blocked': 'Blocked', 'counts.failed': 'Failed', 'counts.refused': 'Refused', 'counts.duplicates': 'Duplicates',
    'chart.caption': "Time from receipt to hand-over of the last 100 signals (ms); the dashed line is TradingView's 3 s limit.",
    'chart.empty': 'No order handed over today yet.', 'chart.label': 'Time to hand-over of the last {n} signals: median {median} ms, slowest {max} ms.',
    'chart.bar': '{time} {action} {symbol}: {ms} ms',
    'activity.empty': 'No signal today yet.',
    'builder.public': 'TradingView sends webhooks only to public addresses on ports 80 and 443, over HTTPS: it cannot reach 127.0.0.1 or port 5555. Put a tunnel (Cloudflare Tunnel, ngrok) or a reverse proxy (nginx, Caddy) in front of Korvane that forwards POST /webhook, and write its public address here.',
    'builder.publicLabel': 'Public HTTPS address of the webhook', 'builder.publicSave': 'Save address',
    'builder.allowed': 'Senders allowed to send webhooks (one address or range per line; empty: any)',
    'builder.proxies': 'Trusted proxies, whose forwarded address counts (one per line)',
    'builder.sendersSave': 'Save sender lists', 'builder.sendersSaved': 'Sender lists saved.',
    'builder.publicSaved': 'Saved: the address to paste is {url}.', 'builder.publicCleared': 'Public address removed.',
    'builder.publicBad': 'Write an https:// address, such as https://example.trycloudflare.com.',
    'builder.noPublic': 'No public address saved: TradingView cannot reach this one. It serves only tests from this computer.',
    'builder.httpPublic': 'TradingView needs HTTPS on port 443 (or plain HTTP on port 80).',
    'builder.secretFresh': 'The message carries the secret you just generated: copy it into your alert now.',
    'settings.importHint': 'An import replaces the whole configuration; the current one is kept as Config/config.json.before-import.',
    'settings.importConfirm': 'Replace the whole configuration with “{file}”? The current one is kept as Config/config.json.before-import.',
    'settings.importedBackup': 'Configuration imported; the previous one is kept as {backup}.',
    'name.of': '{name}', 'name.on': ' on {name}', 'name.record': ' — {name}, {record}', 'name.thisAccount': 'this account', 'name.thisTerminal': 'this terminal',
  },
  pt: {
    skip: 'Ir para o conteúdo', 'nav.label': 'Páginas', 'nav.dashboard': 'Painel', 'nav.logs': 'Logs',
    'terminals.title': 'Terminais',
    'terminals.maps': 'Os símbolos são traduzidos primeiro pelo mapa do terminal, depois pelo default.csv e por fim pelo mapa de símbolos do painel, abaixo.',
    'terminals.empty': 'Nenhum terminal encontrado ainda. Inicie o MetaTrader 5 com o Expert Advisor, ou o NinjaTrader 8 com a estratégia.',
    'activity.title': 'Atividade ao vivo', 'positions.title': 'Posições acompanhadas', 'positions.empty': 'Nenhuma posição aberta acompanhada.',
    'trades.title': 'Registro de operações de hoje', 'trades.empty': 'Nenhum evento hoje.',
    'col.symbol': 'Símbolo', 'col.side': 'Lado', 'col.price': 'Preço', 'col.terminals': 'Terminais', 'col.time': 'Hora',
    'col.event': 'Evento', 'col.source': 'Origem', 'col.action': 'Ação', 'col.lot': 'Lote', 'col.account': 'Conta',
    'col.result': 'Resultado',
    'builder.title': 'Criador de alertas',
    'builder.hint': 'Preencha o formulário; cole a mensagem no alerta do TradingView e o endereço no campo de webhook.',
    'builder.action': 'Ação', 'builder.symbol': 'Símbolo', 'builder.sl': 'Stop loss', 'builder.tp': 'Take profit',
    'builder.price': 'Preço', 'builder.lot': 'Lote (vazio: configuração de cada terminal)', 'builder.id': 'Id do alerta (contra duplicados)',
    'builder.secret': 'Marcador do segredo',
    'builder.secretHint': 'Troque pelo seu segredo de webhook, ou clique em Mostrar segredo para usar o guardado.',
    'builder.showSecret': 'Mostrar segredo', 'builder.noSecret': 'Nenhum segredo de webhook definido.',
    'settings.importChanges': 'Estas configurações que mudam as operações seriam alteradas:\n{changes}',
    'settings.importSenders': 'O endereço mostrado no construtor de alertas e as listas de remetentes ficam como estão.',
    'builder.url': 'Endereço do webhook:', 'builder.message': 'Mensagem do alerta', 'builder.copy': 'Copiar mensagem',
    'builder.copyUrl': 'Copiar endereço', 'builder.sample': 'Testar com o símbolo', 'builder.preview': 'Simular',
    'builder.count': '{n} caracteres: limite de 4.000 na caixa de mensagem, 40.960 pelo alert() do Pine',
    'builder.tooLong': 'Longa demais para a caixa de mensagem do alerta (4.000 caracteres).',
    'builder.hasErrors': 'Corrija os campos marcados para copiar a mensagem.',
    'builder.copied': 'Copiado.', 'builder.copyFailed': 'Falha ao copiar: selecione o texto e copie à mão.',
    'builder.errSymbol': 'BUY e SELL precisam de um símbolo.', 'builder.errComma': 'Um símbolo não pode ter vírgula nem caractere de controle.',
    'builder.errNumber': 'Um número ou um marcador do TradingView como {{close}}.',
    'builder.errLot': 'Um lote maior que 0 e até 100, ou vazio.', 'builder.errId': 'No máximo 100 caracteres, sem vírgula nem caractere de controle.',
    'preview.none': 'Nenhum terminal conhecido: nada seria enviado.',
    'preview.paused': 'As operações estão pausadas: este BUY ou SELL seria recusado.',
    'preview.send': 'enviaria', 'preview.skipped': 'ignorado', 'preview.blocked': 'bloqueado', 'preview.error': 'erro',
    'settings.title': 'Configurações', 'settings.secret': 'Segredo do webhook', 'settings.saveSecret': 'Salvar segredo',
    'settings.clearSecret': 'Remover segredo', 'settings.session': 'Id de sessão do TradingView',
    'settings.saveSession': 'Salvar id de sessão', 'settings.pause': 'Pausar novas entradas (BUY e SELL)',
    'settings.pauseHint': 'CLOSE, MODIFY e fechar tudo continuam passando.',
    'settings.autostart': 'Iniciar com o Windows', 'settings.autostartOther': 'A entrada inicia outra cópia: {program}',
    'settings.symbolMap': 'Mapa de símbolos do painel (um TRADINGVIEW=CORRETORA por linha)', 'settings.saveMap': 'Salvar mapa',
    'settings.backup': 'Cópia da configuração (sem segredos)', 'settings.export': 'Exportar',
    'settings.importFile': 'Arquivo de configuração a importar', 'settings.import': 'Importar',
    'settings.danger': 'Posições e serviço', 'settings.closeAll': 'Fechar todas as posições', 'settings.logout': 'Encerrar o Korvane',
    'settings.secretSet': 'Há um segredo definido (o valor nunca é mostrado).', 'settings.secretUnset': 'Nenhum segredo definido: só este computador pode enviar webhooks.',
    'settings.sessionSet': 'Há um id de sessão guardado (o valor nunca é mostrado).', 'settings.sessionUnset': 'Nenhum id de sessão guardado.',
    'settings.saved': 'Salvo.', 'settings.imported': 'Configuração importada.', 'settings.chooseFile': 'Escolha um arquivo primeiro.',
    'settings.importKept': 'Configuração importada; mantidos os atuais {names} (uma importação nunca os define).',
    'secret.warning': 'Nenhum segredo de webhook definido: uma página web ou um programa neste computador poderia enviar ordens, e só este computador pode enviar webhooks. Gere um segredo e coloque-o nos seus alertas.',
    'secret.generate': 'Gerar segredo', 'secret.new': 'Novo segredo (mostrado só esta vez; o construtor de alertas já o usa)',
    'secret.generated': 'Novo segredo gerado: copie-o agora para os seus alertas, ele não será mostrado de novo.',
    'confirm.generate': 'Substituir o segredo do webhook? Alertas com o segredo antigo serão recusados.',
    'settings.emptySecret': 'Digite um segredo primeiro.', 'settings.mapLine': 'Linha {n}: escreva TRADINGVIEW=CORRETORA.',
    'settings.closed': 'Fechar tudo enviado: {n} terminal(is).', 'settings.bye': 'O Korvane está encerrando.',
    'confirm.cancel': 'Cancelar', 'confirm.ok': 'Confirmar',
    'confirm.closeAll': 'Fechar todas as posições de todos os terminais?', 'confirm.closeOne': 'Fechar todas as posições de {id}?',
    'confirm.clearSecret': 'Remover o segredo do webhook? Webhooks de outras máquinas serão recusados.',
    'confirm.logout': 'Encerrar o Korvane e o TradingView Desktop?',
    'st.version': 'Versão {v}', 'st.update': 'Versão {v}: {latest} disponível',
    'st.updateReady': 'Versão {v}: {latest} pronta — clique para instalar agora', 'st.mustUpdate': 'Versão {v} não é mais suportada: atualize',
    'confirm.install': 'Instalar a atualização agora? O Korvane reinicia em seguida (recusado enquanto houver sinal a caminho).', 'st.webhook': 'Webhook {url}',
    'st.secret': 'com segredo', 'st.noSecret': 'sem segredo', 'st.tvCdp': 'TradingView: capturando ({page})',
    'st.tvPoller': 'Paper Trading: conectado', 'st.tvOff': 'TradingView: desconectado', 'st.streamOn': 'Ao vivo: conectado',
    'st.streamOff': 'Ao vivo: reconectando…', 'st.paused': 'PAUSADO: novas entradas recusadas', 'st.running': 'Operações ativas',
    'term.status': 'Estado', 'term.account': 'Conta', 'term.balance': 'Saldo', 'term.equity': 'Patrimônio', 'term.pnl': 'Resultado do dia',
    'term.enabled': 'Ativo', 'term.close': 'Fechar posições', 'term.settings': 'Configurações',
    'term.settingsOf': 'Configurações da conta {login} (usadas nas ordens dela)', 'term.settingsTerm': 'Configurações deste terminal',
    'term.lotMode': 'Modo de lote', 'term.fixed': 'Lote fixo', 'term.riskPercent': 'Percentual de risco', 'term.lotValue': 'Lote',
    'term.riskValue': 'Risco % por operação', 'term.multiplier': 'Multiplicador', 'term.maxDaily': 'Perda diária máxima (0: nenhuma)',
    'term.propMax': 'Perda total máxima da mesa (0: nenhuma)', 'term.propInitial': 'Saldo inicial da mesa (0: inferido)',
    'term.propTarget': 'Meta de lucro da mesa (0: nenhuma)', 'term.maxLot': 'Lote máximo por entrada (vazio: nenhum)', 'term.map': 'Mapa de símbolos', 'term.contract': 'Contratos NT8',
    'term.normal': 'Normal', 'term.micro': 'Micro', 'term.save': 'Salvar configurações',
    'term.noBlock': 'Sem bloqueio', 'term.blockDaily': 'Bloqueado: limite de perda diária atingido', 'term.blockTarget': 'Bloqueado: meta da mesa atingida',
    'term.blockDrawdown': 'Bloqueado: limite de perda da mesa atingido', 'term.disabled': 'Desativado: não recebe sinais',
    'term.errNumber': '{field}: um número a partir de 0.', 'term.errLot': 'Lote: de 0,01 a 100.', 'term.errRisk': 'Risco %: acima de 0 e até 100.',
    'term.errWhole': '{field}: um número inteiro.',
    'status.connected': '● conectado', 'status.detected': '◐ detectado', 'status.offline': '○ offline',
    'feed.signal': '{action} {symbol}', 'feed.tv': 'TradingView {symbol}', 'feed.noTerminal': 'nenhum terminal',
    'feed.refused': 'Webhook recusado ({status}): {reason}', 'feed.execution': 'Execução em {terminal}: {action} {symbol} {lot}',
    'feed.ok': 'ok', 'feed.failed': 'falhou', 'feed.slow': 'acima do limite de 3 s do TradingView', 'feed.ms': '{ms} ms',
    'feed.capture': 'Captura do TradingView ativa',
    'logs.title': 'Log ao vivo', 'logs.level': 'Nível', 'logs.all': 'Todos', 'logs.search': 'Buscar', 'logs.pause': 'Pausar',
    'logs.resume': 'Retomar', 'logs.count': '{shown} de {total} linhas', 'logs.paused': '{n} novas durante a pausa',
    on: 'Ligado', off: 'Desligado',
    'offline.banner': 'Korvane não responde — nada foi enviado. Os controles voltam quando ele responder.',
    'offline.nothingSent': 'Korvane não responde — nada foi enviado.', 'offline.back': 'O Korvane voltou a responder.',
    'term.lastUpdate': 'Desatualizado: última atualização {time}', 'term.lastSeen': 'Offline: visto por último {time}',
    'term.noAccount': 'nenhuma conta informada ainda', 'term.kindMt5': 'MetaTrader 5', 'term.kindNt8': 'NinjaTrader 8',
    'term.name': 'Nome', 'term.sizing': 'Dimensionamento', 'term.sizingOf': 'Dimensionamento (em uso)', 'term.adaptive': 'Adaptativo',
    'term.sumFixed': 'Lote fixo {lot}', 'term.sumRisk': '{pct}% do saldo por operação (precisa de stop loss)',
    'term.sumAdaptive': 'Adaptativo: lote {base}, ×{heavy} após {n} perdas seguidas',
    'term.sumMult': ' · multiplicador ×{m}', 'term.sumUnknown': 'Modo de lote desconhecido "{mode}": toda ordem com lote 0,01',
    'term.maxLotFact': 'Lote máximo por entrada', 'term.none': 'nenhum',
    'term.thisAccount': 'Esta conta ({login})', 'term.thisTerminal': 'Este terminal',
    'term.usedNow': '— usada nas ordens agora', 'term.notUsed': '— usada quando o terminal não informa conta',
    'term.baseLot': 'Lote base', 'term.lossThreshold': 'Perdas seguidas até o lote maior', 'term.heavyMult': 'Multiplicador do lote maior',
    'term.errBase': 'Lote base: de 0,01 a 100.', 'term.errThreshold': 'Perdas seguidas: um número inteiro a partir de 1.',
    'term.errHeavy': 'Multiplicador do lote maior: acima de 0.',
    'term.copies': 'Cópias neste terminal', 'term.holds': 'Tem {side} {symbol} (copiado de {source})',
    'term.heldClose': 'CLOSE {symbol} retido desde {time}: {reason}', 'term.byHand': 'Verifique {symbol} à mão: {why}',
    'term.sendNow': 'Enviar o fechamento agora', 'term.discard': 'Descartar', 'term.discardByHand': 'Verificado, remover',
    'term.sentNow': 'CLOSE retido de {symbol}: {outcome}.', 'term.discarded': 'CLOSE retido de {symbol} descartado.',
    'held.disabled': 'o terminal está desligado', 'held.offline': 'o terminal está offline',
    'held.detected': 'o Expert Advisor não responde', 'held.not listed': 'o terminal não está na lista',
    'held.write failed': 'o arquivo não pôde ser escrito',
    'confirm.sendNow': 'Enviar agora o CLOSE retido de {symbol} para {name}? Ele vai mesmo com o terminal desligado.',
    'confirm.discard': 'Descartar o CLOSE retido de {symbol} para {name}? A posição fica aberta lá, a menos que você a feche naquele terminal.',
    'out.sent': 'fechamento enviado', 'out.dispatched': 'fechamento enviado', 'out.queued': 'fechamento na fila (escrito após a pausa entre dois sinais)',
    'out.failed': 'falhou: o fechamento não pôde ser entregue', 'out.offline': 'não enviado: o terminal está offline',
    'out.skipped': 'não enviado: {reason}', 'out.blocked': 'não enviado: bloqueado',
    'out.summary': '{failed} com falha, {missed} não alcançado(s), {sent} enviado(s).', 'out.none': 'Nenhum terminal foi alcançado: nada foi enviado.',
    'out.closeAll': 'Fechar tudo:', 'out.closeOne': 'Fechar posições:',
    'counts.label': 'Contagens de hoje', 'counts.signals': 'Sinais', 'counts.dispatched': 'Enviados', 'counts.queued': 'Na fila',
    'counts.blocked': 'Bloqueados', 'counts.failed': 'Com falha', 'counts.refused': 'Recusados', 'counts.duplicates': 'Duplicados',
    'chart.caption': 'Tempo do recebimento à entrega dos últimos 100 sinais (ms); a linha tracejada é o limite de 3 s do TradingView.',
    'chart.empty': 'Nenhuma ordem entregue hoje ainda.', 'chart.label': 'Tempo até a entrega dos últimos {n} sinais: mediana {median} ms, o mais lento {max} ms.',
    'chart.bar': '{time} {action} {symbol}: {ms} ms',
    'activity.empty': 'Nenhum sinal hoje ainda.',
    'builder.public': 'O TradingView envia webhooks só para endereços públicos nas portas 80 e 443, por HTTPS: ele não alcança 127.0.0.1 nem a porta 5555. Coloque um túnel (Cloudflare Tunnel, ngrok) ou um proxy reverso (nginx, Caddy) na frente do Korvane que encaminhe POST /webhook, e escreva aqui o endereço público dele.',
    'builder.publicLabel': 'Endereço público HTTPS do webhook', 'builder.publicSave': 'Salvar endereço',
    'builder.allowed': 'Remetentes que podem enviar webhooks (um endereço ou faixa por linha; vazio: qualquer um)',
    'builder.proxies': 'Proxies confiáveis, cujo endereço encaminhado vale (um por linha)',
    'builder.sendersSave': 'Salvar listas de remetentes', 'builder.sendersSaved': 'Listas de remetentes salvas.',
    'builder.publicSaved': 'Salvo: o endereço a colar é {url}.', 'builder.publicCleared': 'Endereço público removido.',
    'builder.publicBad': 'Escreva um endereço https://, como https://exemplo.trycloudflare.com.',
    'builder.noPublic': 'Nenhum endereço público salvo: o TradingView não alcança este. Ele só serve para testes neste computador.',
    'builder.httpPublic': 'O TradingView precisa de HTTPS na porta 443 (ou HTTP simples na porta 80).',
    'builder.secretFresh': 'A mensagem leva o segredo que você acabou de gerar: copie-a agora para o seu alerta.',
    'settings.importHint': 'Uma importação substitui toda a configuração; a atual fica guardada como Config/config.json.before-import.',
    'settings.importConfirm': 'Substituir toda a configuração por “{file}”? A atual fica guardada como Config/config.json.before-import.',
    'settings.importedBackup': 'Configuração importada; a anterior fica guardada como {backup}.',
    'name.of': '{name}', 'name.on': ' em {name}', 'name.record': ' — {name}, {record}', 'name.thisAccount': 'esta conta', 'name.thisTerminal': 'este terminal',
  },
};

export const LANG = (navigator.languages || [navigator.language || 'en'])
  .some((l) => String(l).toLowerCase().startsWith('pt')) ? 'pt' : 'en';

export function t(key, values = {}) {
  const text = TEXTS[LANG][key] ?? TEXTS.en[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (m, name) => (name in values ? String(values[name]) : m));
}

// A text of the table, or `fallback` when the table has none for that key.
function tOr(key, fallback, values = {}) {
  return (TEXTS[LANG][key] ?? TEXTS.en[key]) === undefined ? fallback : t(key, values);
}

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'text') node.textContent = value;
    else if (name === 'className') node.className = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children) if (child !== null && child !== undefined) node.append(child);
  return node;
}

// Text for screen readers only, inside a label or a button: it completes the accessible name
// ("Enabled — Pepperstone-Demo · 5012345") without cluttering what is seen.
function hiddenText(text) {
  return el('span', { className: 'visually-hidden', text });
}

// Writes a text only when it changed, so live regions and chips are not rewritten for nothing.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function translatePage() {
  document.documentElement.lang = LANG === 'pt' ? 'pt-BR' : 'en';
  for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of document.querySelectorAll('[data-i18n-label]')) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
}

// ---------------------------------------------------------------- talking to Korvane

const reach = { ok: true, since: null };

// JSON requests to Korvane; answers { ok, status, body, unreachable }.
// Every state-changing request carries X-Korvane-Request: a form on another site cannot send
// it, so Korvane refuses what lacks it. A request Korvane did not answer (it is stopped or
// restarting) answers unreachable: true, and the page says so and disables its controls.
export async function api(path, { method = 'GET', body, form } = {}) {
  const init = { method, headers: {} };
  if (method !== 'GET') init.headers['X-Korvane-Request'] = '1';
  if (form) init.body = form;
  else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    setReachable(false);
    return { ok: false, status: 0, body: null, unreachable: true };
  }
  setReachable(true);
  let parsed = null;
  try { parsed = await response.json(); } catch { parsed = null; }
  return { ok: response.ok, status: response.status, body: parsed, unreachable: false };
}

function errorText(answer) {
  if (answer.unreachable) return t('offline.nothingSent');
  const b = answer.body || {};
  return b.error || b.message || `HTTP ${answer.status}`;
}

// The controls that act on Korvane: disabled while it does not answer.
const CONTROLS = 'main button, main input, main select, main textarea, #secret-warning button';

function setReachable(ok) {
  if (ok === reach.ok) return;
  reach.ok = ok;
  reach.since = ok ? null : new Date();
  const banner = $('offline-banner');
  document.body.dataset.offline = String(!ok);
  if (banner) {
    setText(banner, ok ? '' : `✖ ${t('offline.banner')}`);
    banner.classList.toggle('visually-hidden', ok);
  }
  for (const node of document.querySelectorAll(CONTROLS)) {
    if (!ok && !node.disabled) { node.disabled = true; node.dataset.offlineDisabled = '1'; }
    if (ok && node.dataset.offlineDisabled) { node.disabled = false; delete node.dataset.offlineDisabled; }
  }
  if (ok) {
    announce(t('offline.back'));
    if (typeof onReachableAgain === 'function') onReachableAgain();
  } else if (typeof onUnreachable === 'function') onUnreachable();
}

let onReachableAgain = null;
let onUnreachable = null;

function announce(text) {
  const node = $('announce');
  if (!node) return;
  // The same words again must still be spoken: empty the region first.
  node.textContent = '';
  setTimeout(() => { node.textContent = text; }, 50);
}

function number(value, digits = 2) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '—';
  return n.toLocaleString(LANG === 'pt' ? 'pt-BR' : 'en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

function plain(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return String(value ?? '—');
  return n.toLocaleString(LANG === 'pt' ? 'pt-BR' : 'en-US', { maximumFractionDigits: 4 });
}

function timeOf(ts) {
  const match = /T(\d\d:\d\d:\d\d)/.exec(String(ts || ''));
  return match ? match[1] : String(ts || '');
}

function clockTime(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// The live stream: one EventSource, reopened by the browser after a drop.
function openStream(handlers, onState) {
  const source = new EventSource('/api/stream');
  source.addEventListener('open', () => onState(true));
  source.addEventListener('error', () => onState(false));
  for (const [name, handler] of Object.entries(handlers)) {
    source.addEventListener(name, (event) => {
      let data;
      try { data = JSON.parse(event.data); } catch { return; }
      handler(data);
    });
  }
  return source;
}

let streamShown = null;

function setStreamState(connected) {
  const node = $('st-stream');
  if (!node) return;
  setText(node, connected ? t('st.streamOn') : t('st.streamOff'));
  node.dataset.state = connected ? 'ok' : 'warn';
  // Said once per change, not at the first opening.
  if (streamShown !== null && streamShown !== connected) announce(node.textContent);
  streamShown = connected;
}

// A modal question; Cancel has the focus, so Enter or Escape answers no.
function confirmAction(text, okText = t('confirm.ok')) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okText;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = 'cancel';
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}

// One result line: success and failure each with their own style and sign.
function showResult(node, text, isError = false) {
  if (!node) return;
  node.textContent = text;
  node.dataset.state = isError ? 'error' : 'ok';
}

function say(text, isError = false) {
  showResult($('s-message'), text, isError);
}

// ---------------------------------------------------------------- dashboard

const state = {
  config: null, maps: ['default.csv'], cards: new Map(), copies: [], refreshTimer: null,
  activityTimer: null, streamOpened: false, terminalsAt: null, freshSecret: false,
};

async function installUpdate() {
  if (!(await confirmAction(t('confirm.install')))) return;
  const answer = await api('/api/update/install', { method: 'POST', body: {} });
  say(answer.ok ? answer.body.message : errorText(answer), !answer.ok);
}

async function loadStatus() {
  const [version, tv] = await Promise.all([api('/api/version'), api('/api/tv_status')]);
  if (version.ok) {
    const v = version.body;
    // The service says whether a version is strictly newer; an older one is no update.
    const newer = v.update_available;
    const ready = v.update_ready && v.update_ready === v.latest;
    const chip = $('st-version');
    setText(chip, ready ? t('st.updateReady', { v: v.version, latest: v.update_ready })
      : v.must_update ? t('st.mustUpdate', { v: v.version })
        : newer ? t('st.update', { v: v.version, latest: v.latest }) : t('st.version', { v: v.version }));
    chip.dataset.state = newer || v.must_update ? 'warn' : '';
    chip.title = (v.update_log || []).join('\n');
    chip.onclick = ready ? installUpdate : null;
  }
  if (tv.ok) {
    const s = tv.body;
    const text = s.mode === 'cdp' ? t('st.tvCdp', { page: s.cdp_page || '' })
      : s.connected ? t('st.tvPoller') : t('st.tvOff');
    setText($('st-tv'), s.error && !s.connected ? `${text} — ${s.error}` : text);
    $('st-tv').dataset.state = s.connected ? 'ok' : 'warn';
  }
}

// The address TradingView is given: the public one when saved (with /webhook added when it
// names no path of its own), else this computer's.
function webhookAddress(cfg) {
  const local = `${location.origin}/webhook`;
  const saved = String((cfg && cfg.public_webhook_url) || '').trim().replace(/\/+$/, '');
  if (!saved) return { url: local, public: false };
  let url = saved;
  try {
    const parsed = new URL(saved);
    if (parsed.pathname === '/' || parsed.pathname === '') url = `${saved}/webhook`;
  } catch { /* shown as saved */ }
  return { url, public: true, http: saved.startsWith('http://') };
}

function showConfig(cfg) {
  const before = state.config;
  state.config = cfg;
  const address = webhookAddress(cfg);
  setText($('st-webhook'), `${t('st.webhook', { url: `${location.origin}/webhook` })} · ${cfg.webhook_secret_set ? t('st.secret') : t('st.noSecret')}`);
  $('st-webhook').dataset.state = cfg.webhook_secret_set ? 'ok' : 'warn';
  setText($('s-secret-state'), cfg.webhook_secret_set ? t('settings.secretSet') : t('settings.secretUnset'));
  $('secret-warning').hidden = cfg.webhook_secret_set === true;
  // The lists the webhook's sender checks use; a line being edited is left alone.
  for (const [id, key] of [['s-allowed', 'webhook_allowed_sources'], ['s-proxies', 'trusted_proxies']]) {
    const box = $(id);
    if (box && !box.dataset.dirty) box.value = Array.isArray(cfg[key]) ? cfg[key].join('\n') : '';
  }
  setText($('s-session-state'), cfg.tv_session_id_set ? t('settings.sessionSet') : t('settings.sessionUnset'));
  const paused = cfg.paused === true;
  setText($('st-paused'), paused ? `‖ ${t('st.paused')}` : `▶ ${t('st.running')}`);
  $('st-paused').dataset.state = paused ? 'error' : 'ok';
  if (before && before.paused !== cfg.paused) announce($('st-paused').textContent);
  const pause = $('s-pause');
  pause.setAttribute('aria-checked', String(paused));
  setText(pause.querySelector('.switch-text'), paused ? t('on') : t('off'));
  const map = $('s-symbols');
  if (document.activeElement !== map && !map.dataset.dirty) {
    map.value = Object.entries(cfg.symbol_map || {}).map(([k, v]) => `${k}=${v}`).join('\n');
  }
  setText($('b-url'), address.url);
  setText($('b-url-note'), !address.public ? `⚠ ${t('builder.noPublic')}` : address.http ? `⚠ ${t('builder.httpPublic')}` : '');
  const publicInput = $('s-public');
  if (document.activeElement !== publicInput && !publicInput.dataset.dirty) publicInput.value = cfg.public_webhook_url || '';
}

async function loadConfig() {
  const answer = await api('/api/config');
  if (answer.ok) showConfig(answer.body);
}

// "Iniciar com o Windows": the user's log-on entry (the tray's menu switches the same entry).
async function loadAutostart() {
  const answer = await api('/api/autostart');
  if (!answer.ok) return;
  const { enabled, this_program: here, program } = answer.body;
  const toggle = $('s-autostart');
  toggle.setAttribute('aria-checked', String(enabled));
  setText(toggle.querySelector('.switch-text'), enabled ? t('on') : t('off'));
  setText($('s-autostart-program'), enabled && !here ? t('settings.autostartOther', { program }) : '');
}

// Which limit blocks new entries, by the same rules as the lot sizer.
function blocks(entry, settings) {
  const info = entry.account_info || {};
  const found = [];
  if (settings.enabled === false) found.push(t('term.disabled'));
  const maxDaily = Number(settings.max_daily_loss) || 0;
  if (maxDaily > 0) {
    const pnl = Number(info.daily_pnl_today);
    const loss = Number.isFinite(pnl) && 'daily_pnl_today' in info ? (pnl < 0 ? -pnl : 0) : Math.abs(Number(settings.daily_loss_today) || 0);
    if (loss >= maxDaily) found.push(`${t('term.blockDaily')} (${number(loss)} / ${number(maxDaily)})`);
  }
  const maxTotal = Number(settings.prop_max_total_loss) || 0;
  const equity = Number(info.equity) || 0;
  if (maxTotal > 0 && equity > 0) {
    const initial = Number(settings.prop_initial_balance) || 0;
    const target = Number(settings.prop_target_profit) || 0;
    if (initial > 0 && target > 0 && equity >= initial + target) found.push(t('term.blockTarget'));
    if (initial > 0 && initial - equity >= maxTotal) found.push(`${t('term.blockDrawdown')} (${number(initial - equity)} / ${number(maxTotal)})`);
  }
  return found;
}

function loginOf(entry) {
  const login = entry.account_info && entry.account_info.account_login;
  return login === undefined || login === null || login === 0 ? '' : String(login);
}

// The record the orders use now, as Korvane says (the account's when a login is reported).
function settingsTarget(entry) {
  const used = entry.settings_used;
  const login = loginOf(entry);
  const section = used && used.section ? used.section : login ? 'accounts' : 'terminals';
  if (section === 'accounts') {
    return { section, key: used && used.key !== undefined ? String(used.key) : login, settings: entry.account_config || {} };
  }
  return { section: 'terminals', key: entry.id, settings: entry.config || {} };
}

function recordOf(entry, section) {
  if (section === 'accounts') return { section, key: loginOf(entry), settings: entry.account_config || {} };
  return { section: 'terminals', key: entry.id, settings: entry.config || {} };
}

// What a trader recognises: the account's server and login (or the strategy's account).
function headlineOf(entry) {
  const info = entry.account_info || {};
  const nt8 = String(entry.id).startsWith('nt8_');
  const login = loginOf(entry);
  const server = info.account_server ? String(info.account_server) : '';
  if (login) return server ? `${server} · ${login}` : login;
  return `${nt8 ? t('term.kindNt8') : t('term.kindMt5')} — ${t('term.noAccount')}`;
}

// The name in labels and lists: the headline, with the terminal id while no account tells two
// terminals apart.
function labelName(entry) {
  return loginOf(entry) ? headlineOf(entry) : `${headlineOf(entry)} (${entry.id})`;
}

function nameOf(id) {
  const card = state.cards.get(id);
  return card ? headlineOf(card.entry) : id;
}

// How the record sizes an entry, in words.
function sizingSummary(s) {
  const mult = Number(s.multiplier);
  const multText = Number.isFinite(mult) && mult !== 1 ? t('term.sumMult', { m: plain(mult) }) : '';
  if (s.risk_mode === 'adaptive') {
    return t('term.sumAdaptive', { base: plain(s.adaptive_base_lot ?? 0.05), heavy: plain(s.adaptive_multiplier ?? 2), n: plain(s.adaptive_loss_threshold ?? 3) }) + multText;
  }
  const mode = s.lot_mode || 'fixed';
  if (mode === 'fixed') return t('term.sumFixed', { lot: plain(s.lot_value ?? 0.1) }) + multText;
  if (mode === 'risk_percent') return t('term.sumRisk', { pct: plain(s.lot_value ?? 0.5) }) + multText;
  return t('term.sumUnknown', { mode });
}

const NUMBER_FIELDS = ['lot_value', 'multiplier', 'max_daily_loss', 'prop_max_total_loss', 'prop_initial_balance', 'prop_target_profit'];
const ADAPTIVE_FIELDS = ['adaptive_base_lot', 'adaptive_loss_threshold', 'adaptive_multiplier'];

// One settings form for one record of a card: the account's ("this account") or the
// terminal's own ("this terminal").
function buildSettingsForm(card, section) {
  const entry = card.entry;
  const nt8 = entry.id.startsWith('nt8_');
  const safeId = entry.id.replace(/[^A-Za-z0-9_-]/g, '_');
  const p = `set-${safeId}-${section}`;
  const suffixes = [];
  const label = (forId, text) => {
    const suffix = hiddenText('');
    suffixes.push(suffix);
    return el('label', { for: forId }, el('span', { className: 'label-text', text }), suffix);
  };
  const sizing = el('select', { name: 'sizing', id: `${p}-sizing` },
    el('option', { value: 'fixed', text: t('term.fixed') }), el('option', { value: 'risk_percent', text: t('term.riskPercent') }),
    el('option', { value: 'adaptive', text: t('term.adaptive') }));
  const numberInput = (name, step = 'any') => el('input', { name, id: `${p}-${name}`, type: 'number', step, min: '0', inputmode: 'decimal' });
  const mapSelect = el('select', { name: 'symbol_map_file', id: `${p}-symbol_map_file` });
  const contract = el('select', { name: 'nt8_contract_mode', id: `${p}-nt8_contract_mode` },
    el('option', { value: 'normal', text: t('term.normal') }), el('option', { value: 'micro', text: t('term.micro') }));
  const rows = {};
  const row = (name, text, input) => {
    const l = label(input.id, text);
    rows[name] = [l, input];
    return [l, input];
  };
  const form = el('form', { className: 'form-grid', novalidate: true, 'data-record': section },
    ...row('sizing', t('term.sizing'), sizing),
    ...row('lot_value', t('term.lotValue'), numberInput('lot_value')),
    ...row('adaptive_base_lot', t('term.baseLot'), numberInput('adaptive_base_lot')),
    ...row('adaptive_loss_threshold', t('term.lossThreshold'), numberInput('adaptive_loss_threshold', '1')),
    ...row('adaptive_multiplier', t('term.heavyMult'), numberInput('adaptive_multiplier')),
    ...row('multiplier', t('term.multiplier'), numberInput('multiplier')),
    ...row('max_daily_loss', t('term.maxDaily'), numberInput('max_daily_loss')),
    ...row('prop_max_total_loss', t('term.propMax'), numberInput('prop_max_total_loss')),
    ...row('prop_initial_balance', t('term.propInitial'), numberInput('prop_initial_balance')),
    ...row('prop_target_profit', t('term.propTarget'), numberInput('prop_target_profit')),
    ...row('max_lot', t('term.maxLot'), numberInput('max_lot')),
    ...row('symbol_map_file', t('term.map'), mapSelect),
    ...(nt8 ? row('nt8_contract_mode', t('term.contract'), contract) : []),
  );
  const error = el('p', { id: `${p}-err`, className: 'field-error', role: 'alert' });
  for (const [, input] of Object.values(rows)) input.setAttribute('aria-describedby', error.id);
  const saveSuffix = hiddenText('');
  suffixes.push(saveSuffix);
  const save = el('button', { type: 'submit' }, t('term.save'), saveSuffix);
  form.append(el('div', { className: 'actions span' }, save), error);
  const labelText = (name) => rows[name][0].querySelector('.label-text').textContent;
  const syncSizing = () => {
    const mode = sizing.value;
    for (const name of ['lot_value']) for (const node of rows[name]) node.hidden = mode === 'adaptive';
    for (const name of ADAPTIVE_FIELDS) for (const node of rows[name]) node.hidden = mode !== 'adaptive';
    rows.lot_value[0].querySelector('.label-text').textContent = mode === 'risk_percent' ? t('term.riskValue') : t('term.lotValue');
  };
  sizing.addEventListener('change', syncSizing);
  form.addEventListener('input', () => { form.dataset.dirty = '1'; });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const record = recordOf(card.entry, section);
    const values = {};
    const problems = [];
    const mode = sizing.value;
    const numbers = NUMBER_FIELDS.filter((n) => n !== 'lot_value' || mode !== 'adaptive')
      .concat(mode === 'adaptive' ? ADAPTIVE_FIELDS : []);
    for (const name of numbers) {
      const input = form.elements[name];
      const text = input.value.trim().replace(',', '.');
      const value = Number(text);
      input.removeAttribute('aria-invalid');
      if (text === '' || !Number.isFinite(value) || value < 0) {
        problems.push(t('term.errNumber', { field: labelText(name) }));
        input.setAttribute('aria-invalid', 'true');
        continue;
      }
      values[name] = value;
    }
    // The lot ceiling is optional: emptied, a stored one becomes null (no ceiling); a record
    // that never had one gains nothing.
    const maxLot = form.elements.max_lot;
    const maxLotText = maxLot.value.trim().replace(',', '.');
    maxLot.removeAttribute('aria-invalid');
    if (maxLotText === '') {
      if (record.settings.max_lot != null) values.max_lot = null;
    } else if (!Number.isFinite(Number(maxLotText)) || Number(maxLotText) <= 0) {
      problems.push(t('term.errNumber', { field: labelText('max_lot') }));
      maxLot.setAttribute('aria-invalid', 'true');
    } else values.max_lot = Number(maxLotText);
    if (!problems.length) {
      if (mode === 'fixed' && (values.lot_value < 0.01 || values.lot_value > 100)) problems.push(t('term.errLot'));
      if (mode === 'risk_percent' && (values.lot_value <= 0 || values.lot_value > 100)) problems.push(t('term.errRisk'));
      if (mode === 'adaptive') {
        if (values.adaptive_base_lot < 0.01 || values.adaptive_base_lot > 100) problems.push(t('term.errBase'));
        if (!Number.isInteger(values.adaptive_loss_threshold) || values.adaptive_loss_threshold < 1) problems.push(t('term.errThreshold'));
        if (!(values.adaptive_multiplier > 0)) problems.push(t('term.errHeavy'));
      }
    }
    error.textContent = problems.join(' ');
    if (problems.length) return;
    if (mode === 'adaptive') values.risk_mode = 'adaptive';
    else { values.risk_mode = 'fixed'; values.lot_mode = mode; }
    values.symbol_map_file = mapSelect.value;
    if (nt8) values.nt8_contract_mode = contract.value;
    const answer = await api('/api/config', { method: 'POST', body: { [record.section]: { [record.key]: values } } });
    if (!answer.ok) { showResult(card.result, errorText(answer), true); return; }
    delete form.dataset.dirty;
    showResult(card.result, `${t('settings.saved')} ${section === 'accounts' ? t('term.thisAccount', { login: record.key }) : t('term.thisTerminal')}`);
    scheduleRefresh(0);
  });
  const fill = () => {
    const name = labelName(card.entry);
    const which = section === 'accounts' ? t('name.thisAccount') : t('name.thisTerminal');
    for (const suffix of suffixes) setText(suffix, t('name.record', { name, record: which }));
    if (form.dataset.dirty || form.contains(document.activeElement)) return;
    const s = recordOf(card.entry, section).settings;
    sizing.value = s.risk_mode === 'adaptive' ? 'adaptive' : s.lot_mode === 'risk_percent' ? 'risk_percent' : 'fixed';
    for (const n of NUMBER_FIELDS.concat(ADAPTIVE_FIELDS)) form.elements[n].value = s[n] ?? '';
    form.elements.max_lot.value = s.max_lot ?? '';
    mapSelect.replaceChildren(...[...new Set([...state.maps, s.symbol_map_file || 'default.csv'])]
      .map((m) => el('option', { value: m, text: m })));
    mapSelect.value = s.symbol_map_file || 'default.csv';
    contract.value = s.nt8_contract_mode === 'micro' ? 'micro' : 'normal';
    syncSizing();
  };
  return { form, fill };
}

// The outcome of a close for each terminal, failures first: failed, then not reached, then sent.
function outcomeList(results) {
  const rank = (r) => (r.status === 'error' ? 0 : r.status === 'closed' || r.status === 'dispatched' || r.status === 'queued' ? 2 : 1);
  const sorted = [...results].sort((a, b) => rank(a) - rank(b));
  let failed = 0; let missed = 0; let sent = 0;
  const items = sorted.map((r) => {
    const name = nameOf(r.terminal);
    let text; let className;
    if (r.status === 'error') { failed += 1; text = `✗ ${name}: ${t('out.failed')}`; className = 'failed'; }
    else if (r.status === 'closed' || r.status === 'dispatched') { sent += 1; text = `✓ ${name}: ${t('out.sent')}`; className = 'sent'; }
    else if (r.status === 'queued') { sent += 1; text = `✓ ${name}: ${t('out.queued')}`; className = 'sent'; }
    else {
      missed += 1;
      className = 'not-reached';
      const reason = r.reason === 'offline' ? t('out.offline') : r.status === 'blocked' ? t('out.blocked')
        : t('out.skipped', { reason: tOr(`held.${r.reason}`, r.reason || r.status) });
      text = `⚠ ${name}: ${reason}`;
    }
    const id = name === r.terminal ? '' : ` (${r.terminal})`;
    return el('li', { className, 'data-status': r.status }, text, el('span', { className: 'muted', text: id }));
  });
  return { items, failed, missed, sent };
}

function showOutcomes(node, title, results) {
  const { items, failed, missed, sent } = outcomeList(results || []);
  const summary = items.length === 0 ? `${title} ${t('out.none')}` : `${title} ${t('out.summary', { failed, missed, sent })}`;
  node.dataset.state = failed || missed || sent === 0 ? 'error' : 'ok';
  node.replaceChildren(el('p', { className: failed || sent === 0 ? 'failed' : missed ? 'not-reached' : 'sent', text: summary }),
    ...(items.length ? [el('ul', {}, ...items)] : []));
}

function heldReason(reason) {
  return tOr(`held.${reason}`, reason);
}

function makeCard(entry) {
  const nt8 = entry.id.startsWith('nt8_');
  const card = { entry };
  const safeId = entry.id.replace(/[^A-Za-z0-9_-]/g, '_');
  const title = el('h3', { id: `t-${safeId}` });
  const idLine = el('p', { className: 'term-id' });
  const staleNote = el('p', { className: 'stale-note' });
  const facts = el('dl', { className: 'facts' });
  const blockList = el('ul', { className: 'blocks' });
  const enabled = el('input', { type: 'checkbox', id: `en-${safeId}` });
  const enabledName = hiddenText('');
  card.result = el('p', { className: 'result', role: 'status', id: `r-${safeId}`, tabindex: '-1' });
  card.outcomes = el('div', { className: 'outcomes', role: 'status' });
  enabled.addEventListener('change', async () => {
    const target = settingsTarget(card.entry);
    const answer = await api('/api/config', { method: 'POST', body: { [target.section]: { [target.key]: { enabled: enabled.checked } } } });
    if (!answer.ok) { showResult(card.result, errorText(answer), true); enabled.checked = !enabled.checked; }
    else showResult(card.result, `${t('settings.saved')} ${t('term.enabled')}: ${enabled.checked ? t('on') : t('off')}`);
    scheduleRefresh(0);
  });
  const closeName = hiddenText('');
  const close = el('button', { type: 'button', className: 'danger-button' }, t('term.close'), closeName);
  close.addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.closeOne', { id: headlineOf(card.entry) })))) return;
    card.result.textContent = '';
    const answer = await api(`/api/close_all/${encodeURIComponent(card.entry.id)}`, { method: 'POST' });
    if (!answer.ok) { card.outcomes.replaceChildren(); showResult(card.result, errorText(answer), true); return; }
    showOutcomes(card.outcomes, t('out.closeOne'), answer.body.results);
    scheduleRefresh(0);
  });
  const copiesBox = el('section', { className: 'copies', hidden: true });
  const settingsName = hiddenText('');
  const details = el('details', {}, el('summary', {}, t('term.settings'), settingsName));
  const forms = {};
  const recordBox = (section) => {
    const heading = el('h4', { className: 'record-title' });
    const built = buildSettingsForm(card, section);
    const box = el('div', { className: 'record', 'data-section': section }, heading, built.form);
    forms[section] = { box, heading, fill: built.fill };
    return box;
  };
  details.append(recordBox('accounts'), recordBox('terminals'));
  card.fill = () => { for (const f of Object.values(forms)) f.fill(); };
  card.node = el('article', { className: `card ${nt8 ? 'nt8' : 'mt5'}`, 'aria-labelledby': title.id, 'data-terminal': entry.id },
    title, idLine, staleNote, facts, blockList,
    el('div', { className: 'actions' }, el('label', { for: enabled.id, className: 'check' }, enabled, ' ', t('term.enabled'), enabledName), close),
    card.result, card.outcomes, copiesBox, details);

  card.showCopies = () => {
    const id = card.entry.id;
    const name = labelName(card.entry);
    const items = [];
    for (const copy of state.copies) {
      const symbol = copy.symbol || copy.key;
      if ((copy.terminals || []).includes(id)) {
        items.push(el('li', { text: t('term.holds', { side: copy.side || '', symbol, source: copy.source || '' }) }));
      }
      for (const held of copy.held || []) {
        if (held.terminal !== id) continue;
        const what = `CLOSE ${symbol}`;
        if (held.check_by_hand) {
          const done = el('button', { type: 'button' }, t('term.discardByHand'), hiddenText(` — ${what}, ${name}`));
          done.addEventListener('click', () => discardHeld(card, copy, held));
          items.push(el('li', { className: 'by-hand' }, `✖ ${t('term.byHand', { symbol, why: held.why || heldReason(held.reason) })} `, done));
          continue;
        }
        const send = el('button', { type: 'button', className: 'danger-button' }, t('term.sendNow'), hiddenText(` — ${what}, ${name}`));
        send.addEventListener('click', () => sendHeld(card, copy));
        const drop = el('button', { type: 'button' }, t('term.discard'), hiddenText(` — ${what}, ${name}`));
        drop.addEventListener('click', () => discardHeld(card, copy, held));
        items.push(el('li', { className: 'held' },
          `⏸ ${t('term.heldClose', { symbol, time: timeOf(held.since), reason: heldReason(held.reason) })} `,
          el('span', { className: 'actions' }, send, drop)));
      }
    }
    copiesBox.hidden = items.length === 0;
    // Rebuilt only when it changed: a button under the pointer or the focus stays put.
    const signature = JSON.stringify(items.map((i) => i.textContent));
    if (copiesBox.dataset.signature === signature) return;
    const hadFocus = copiesBox.contains(document.activeElement);
    copiesBox.dataset.signature = signature;
    copiesBox.replaceChildren(el('h4', { text: t('term.copies') }), el('ul', {}, ...items));
    // The button that had the focus is gone with its copy: the focus goes to the card's result.
    if (hadFocus) card.result.focus();
  };

  card.markStale = () => {
    const status = String(card.entry.status || 'offline');
    let note = '';
    if (!reach.ok && state.terminalsAt) note = `⏱ ${t('term.lastUpdate', { time: clockTime(state.terminalsAt) })}`;
    else if (status === 'offline' && Number(card.entry.last_seen) > 0) {
      note = `⏱ ${t('term.lastSeen', { time: clockTime(new Date(Number(card.entry.last_seen) * 1000)) })}`;
    }
    setText(staleNote, note);
    card.node.dataset.stale = String(note !== '');
  };

  card.update = () => {
    const e = card.entry;
    const info = e.account_info || {};
    const status = String(e.status || 'offline');
    setText(title, headlineOf(e));
    const name = labelName(e);
    setText(idLine, `${nt8 ? t('term.kindNt8') : t('term.kindMt5')} · ${e.id}`);
    const target = settingsTarget(e);
    const s = target.settings;
    const rows = [
      [t('term.status'), tOr(`status.${status}`, status)],
      ...(info.account_name ? [[t('term.name'), String(info.account_name)]] : []),
      [t('term.balance'), number(info.balance)],
      [t('term.equity'), number(info.equity)],
      [t('term.pnl'), 'daily_pnl_today' in info ? number(info.daily_pnl_today) : '—'],
      [t('term.sizingOf'), sizingSummary(s)],
      [t('term.maxLotFact'), s.max_lot != null && Number(s.max_lot) > 0 ? plain(s.max_lot) : t('term.none')],
    ];
    const signature = JSON.stringify(rows);
    if (facts.dataset.signature !== signature) {
      facts.dataset.signature = signature;
      facts.replaceChildren(...rows.flatMap(([k, v]) => [el('dt', { text: k }), el('dd', { text: v })]));
    }
    facts.dataset.status = status;
    const found = blocks(e, s);
    const blockTexts = (found.length ? found : [t('term.noBlock')]).map((text) => (found.length ? `✖ ${text}` : `✓ ${text}`));
    if (blockList.dataset.signature !== JSON.stringify(blockTexts)) {
      blockList.dataset.signature = JSON.stringify(blockTexts);
      blockList.replaceChildren(...blockTexts.map((text) => el('li', { text, className: found.length ? 'block' : 'clear' })));
    }
    if (document.activeElement !== enabled) enabled.checked = s.enabled !== false;
    setText(enabledName, t('name.of', { name: ` — ${name}` }));
    setText(closeName, t('name.on', { name }));
    setText(settingsName, ` — ${name}`);
    // Both records are editable when a login is reported; the one used now is marked.
    const login = loginOf(e);
    forms.accounts.box.hidden = !login;
    setText(forms.accounts.heading, login ? `${t('term.thisAccount', { login })} ${target.section === 'accounts' ? t('term.usedNow') : ''}` : '');
    setText(forms.terminals.heading, `${t('term.thisTerminal')} ${target.section === 'terminals' ? t('term.usedNow') : login ? t('term.notUsed') : ''}`);
    forms.accounts.heading.dataset.used = String(target.section === 'accounts');
    forms.terminals.heading.dataset.used = String(target.section === 'terminals');
    card.fill();
    card.showCopies();
    card.markStale();
  };
  return card;
}

async function sendHeld(card, copy) {
  const symbol = copy.symbol || copy.key;
  if (!(await confirmAction(t('confirm.sendNow', { symbol, name: headlineOf(card.entry) }), t('term.sendNow')))) return;
  const answer = await api(`/api/copies/${encodeURIComponent(copy.key)}/close`, { method: 'POST', body: { terminal: card.entry.id } });
  if (!answer.ok) { showResult(card.result, errorText(answer), true); return; }
  const results = answer.body.results || [];
  const mine = results.find((r) => r.terminal === card.entry.id);
  const ok = mine && (mine.status === 'dispatched' || mine.status === 'queued');
  const outcome = !mine ? t('out.none') : ok ? t(mine.status === 'queued' ? 'out.queued' : 'out.sent')
    : mine.status === 'error' ? t('out.failed') : t('out.skipped', { reason: heldReason(mine.reason || mine.status) });
  showResult(card.result, t('term.sentNow', { symbol, outcome }), !ok);
  scheduleRefresh(0);
}

async function discardHeld(card, copy, held) {
  const symbol = copy.symbol || copy.key;
  if (!(await confirmAction(t('confirm.discard', { symbol, name: headlineOf(card.entry) }), t('term.discard')))) return;
  const answer = await api(`/api/copies/${encodeURIComponent(copy.key)}/discard`, { method: 'POST', body: { terminal: held.terminal } });
  showResult(card.result, answer.ok ? t('term.discarded', { symbol }) : errorText(answer), !answer.ok);
  scheduleRefresh(0);
}

function showTerminals(entries) {
  const box = $('terminals');
  $('terminals-empty').hidden = entries.length > 0;
  const seen = new Set();
  for (const entry of entries) {
    seen.add(entry.id);
    let card = state.cards.get(entry.id);
    if (!card) {
      card = makeCard(entry);
      state.cards.set(entry.id, card);
      box.append(card.node);
      if (!reach.ok) for (const node of card.node.querySelectorAll('button, input, select')) { node.disabled = true; node.dataset.offlineDisabled = '1'; }
    }
    card.entry = entry;
    card.update();
  }
  for (const [id, card] of state.cards) {
    if (!seen.has(id)) { card.node.remove(); state.cards.delete(id); }
  }
  box.dataset.count = String(entries.length);
}

async function loadTerminals() {
  const [answer, copies] = await Promise.all([api('/api/terminals'), api('/api/copies')]);
  if (copies.ok && copies.body) state.copies = Array.isArray(copies.body.copies) ? copies.body.copies : [];
  if (answer.ok) {
    state.terminalsAt = new Date();
    showTerminals(answer.body);
  } else {
    for (const card of state.cards.values()) card.markStale();
  }
}

function table(id, emptyId, rows) {
  const tbody = $(id).querySelector('tbody');
  const signature = JSON.stringify(rows);
  if (tbody.dataset.signature !== signature) {
    tbody.dataset.signature = signature;
    tbody.replaceChildren(...rows.map((cells) => el('tr', {}, ...cells.map((c) => el('td', { text: c })))));
  }
  $(id).hidden = rows.length === 0;
  $(emptyId).hidden = rows.length > 0;
}

async function loadTrades() {
  const answer = await api('/api/trade_logs?limit=50');
  if (!answer.ok) return;
  const rows = answer.body.slice().reverse().map((e) => [
    timeOf(e.ts), e.event || '', e.source || '', e.action || '', e.symbol || '',
    e.lot === undefined ? '' : String(e.lot), e.account === undefined ? '' : String(e.account),
    e.success === undefined ? '' : (e.success ? `✓ ${t('feed.ok')}` : `✗ ${t('feed.failed')}${e.error ? ` (${e.error})` : ''}`),
  ]);
  table('trades', 'trades-empty', rows);
}

async function loadPositions() {
  const answer = await api('/api/positions');
  if (!answer.ok) return;
  const rows = Object.entries(answer.body).map(([symbol, p]) => [
    symbol, p.side || '', String(p.sl ?? ''), String(p.tp ?? ''), String(p.entry_price ?? p.price ?? ''),
    (p.terminals || []).map(nameOf).join(', '),
  ]);
  table('positions', 'positions-empty', rows);
}

function scheduleRefresh(delay = 300) {
  clearTimeout(state.refreshTimer);
  state.refreshTimer = setTimeout(() => {
    loadTerminals(); loadTrades(); loadPositions(); loadConfig();
  }, delay);
}

// ---------------------------------------------------------------- the day's activity

function addActivity(node, atEnd = false) {
  const feed = $('activity');
  if (atEnd) feed.append(node); else feed.prepend(node);
  while (feed.children.length > 100) feed.lastElementChild.remove();
  $('activity-empty').hidden = feed.children.length > 0;
}

function signalItem(data) {
  const results = Array.isArray(data.results) ? data.results : [];
  const timing = data.dispatch_ms || {};
  const list = el('ul', {}, ...results.map((r) => {
    const ms = timing[r.terminal];
    const slow = typeof ms === 'number' && ms >= 3000;
    const outcome = r.status === 'dispatched' || r.status === 'queued' ? `✓ ${r.status}` : `✗ ${r.status}`;
    const detail = r.reason ? ` (${r.reason})` : r.lot !== undefined ? ` · lot ${r.lot}` : '';
    const time = typeof ms === 'number' ? ` · ${t('feed.ms', { ms: ms.toFixed(1) })}${slow ? ` ⚠ ${t('feed.slow')}` : ''}` : '';
    return el('li', { text: `${nameOf(r.terminal)}: ${outcome}${detail}${time}`, className: slow ? 'slow' : '' });
  }));
  if (!results.length) list.append(el('li', { text: t('feed.noTerminal') }));
  const source = data.source ? ` · ${data.source}` : '';
  return el('li', { className: 'item signal' },
    el('span', { className: 'when', text: timeOf(data.ts || new Date().toISOString()) }), ' ',
    el('strong', { text: t('feed.signal', { action: data.action || '', symbol: data.symbol || '' }) }),
    el('span', { className: 'muted', text: ` (${t('feed.tv', { symbol: data.tv_symbol || '' })}${source})` }), list);
}

function refusedItem(data) {
  return el('li', { className: 'item refused' },
    el('span', { className: 'when', text: timeOf(data.ts) }), ' ',
    el('strong', { text: `✖ ${t('feed.refused', { status: data.status, reason: data.reason })}` }));
}

const COUNTS = ['signals', 'dispatched', 'queued', 'blocked', 'failed', 'refused', 'duplicates'];

function showCounts(counts) {
  const box = $('counts');
  const signature = JSON.stringify(counts);
  if (box.dataset.signature === signature) return;
  box.dataset.signature = signature;
  box.replaceChildren(...COUNTS.map((name) => el('div', { 'data-count': name },
    el('dt', { text: t(`counts.${name}`) }), el('dd', { text: String(counts[name] ?? 0) }))));
}

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  for (const child of children) node.append(child);
  return node;
}

// Bars of each signal's time from receipt to its slowest hand-over, drawn here (no library):
// the scale fits the slowest one, the dashed line marks TradingView's 3 s when it is in range.
let chartPoints = [];
window.addEventListener('resize', () => {
  clearTimeout(state.chartTimer);
  state.chartTimer = setTimeout(() => drawChart(chartPoints), 200);
});

function drawChart(points) {
  chartPoints = points;
  const box = $('chart');
  // Drawn at the box's own width, so its text keeps its size.
  const width = Math.max(280, Math.round(box.clientWidth || 420));
  const signature = JSON.stringify([width, points.map((p) => [p.ts, p.ms])]);
  if (box.dataset.signature === signature) return;
  box.dataset.signature = signature;
  if (!points.length) { box.replaceChildren(el('p', { className: 'empty', text: t('chart.empty') })); return; }
  const height = 150; const left = 48; const bottom = 20; const top = 8;
  const plotW = width - left - 4; const plotH = height - bottom - top;
  const values = points.map((p) => Number(p.ms) || 0);
  const slowest = Math.max(...values);
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor((sorted.length - 1) / 2)];
  const limit = 3000;
  const scale = Math.max(slowest * 1.15, 10);
  const y = (v) => top + plotH - (Math.min(v, scale) / scale) * plotH;
  const slot = plotW / Math.max(points.length, 20);
  const bars = points.map((p, i) => {
    const v = Number(p.ms) || 0;
    const barH = Math.max(top + plotH - y(v), 1);
    return svg('rect', {
      class: `bar${v >= limit ? ' slow' : ''}`, x: (left + i * slot + slot * 0.15).toFixed(1), y: (top + plotH - barH).toFixed(1),
      width: Math.max(slot * 0.7, 1).toFixed(1), height: barH.toFixed(1),
    }, svg('title', {}, t('chart.bar', { time: timeOf(p.ts), action: p.action || '', symbol: p.symbol || '', ms: v.toFixed(1) })));
  });
  const label = (text, x, yy, anchor = 'end') => {
    const node = svg('text', { class: 'axis', x, y: yy, 'text-anchor': anchor });
    node.textContent = text;
    return node;
  };
  const parts = [
    svg('rect', { class: 'frame', x: left, y: top, width: plotW, height: plotH }),
    ...bars,
    label(`${Math.round(scale)} ms`, left - 4, top + 11),
    label('0', left - 4, top + plotH),
    label(timeOf(points[0].ts), left, height - 4, 'start'),
    label(timeOf(points[points.length - 1].ts), width - 4, height - 4),
  ];
  if (limit <= scale) {
    parts.push(svg('line', { class: 'limit', x1: left, x2: left + plotW, y1: y(limit), y2: y(limit) }));
    parts.push(label('3 s', left - 4, y(limit) + 4));
  }
  const summary = t('chart.label', { n: points.length, median: median.toFixed(1), max: slowest.toFixed(1) });
  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img', 'aria-label': summary, 'data-points': points.length },
    svg('title', {}, summary), ...parts);
  box.replaceChildren(chart);
}

// The day so far, kept by Korvane: the feed is filled once at load (the stream adds to it
// after), the counts and the chart each time something happens.
async function loadActivity(fillFeed = false) {
  const answer = await api('/api/activity');
  if (!answer.ok || !answer.body) return;
  const day = answer.body;
  showCounts(day.counts || {});
  drawChart(Array.isArray(day.dispatch_ms) ? day.dispatch_ms : []);
  if (fillFeed) {
    const items = [
      ...(day.signals || []).map((d) => ({ ts: d.ts || '', node: signalItem(d) })),
      ...(day.refusals || []).map((d) => ({ ts: d.ts || '', node: refusedItem(d) })),
    ].sort((a, b) => (a.ts < b.ts ? 1 : a.ts > b.ts ? -1 : 0));
    for (const item of items) addActivity(item.node, true);
  }
  $('activity-empty').hidden = $('activity').children.length > 0;
}

function scheduleActivity() {
  clearTimeout(state.activityTimer);
  state.activityTimer = setTimeout(() => loadActivity(false), 250);
}

function startDashboard() {
  setStreamState(false);
  streamShown = null;
  onUnreachable = () => { for (const card of state.cards.values()) card.markStale(); };
  onReachableAgain = () => { scheduleRefresh(0); loadStatus(); scheduleActivity(); };
  // The feed is filled with the day's signals before it becomes a live region: only what
  // happens after the page opened is spoken.
  // After the terminals, so that the day's results carry the terminals' names.
  loadTerminals().finally(() => loadActivity(true))
    .finally(() => { $('activity').setAttribute('aria-live', 'polite'); });
  openStream({
    signal: (data) => { addActivity(signalItem(data)); scheduleRefresh(); scheduleActivity(); },
    dispatch: () => scheduleActivity(),
    duplicate_alert: () => scheduleActivity(),
    webhook_refused: (data) => { addActivity(refusedItem(data)); scheduleActivity(); },
    execution: (data) => {
      addActivity(el('li', { className: 'item execution' },
        el('span', { className: 'when', text: timeOf(data.ts) }), ' ',
        el('strong', { text: `${data.success ? '✓' : '✗'} ${t('feed.execution', { terminal: nameOf(data.terminal), action: data.action || '', symbol: data.symbol || '', lot: data.lot ?? '' })}` }),
        el('span', { className: 'muted', text: data.message ? ` — ${data.message}` : '' })));
      scheduleRefresh();
    },
    copy_close_held: () => scheduleRefresh(),
    cdp_status: () => { addActivity(el('li', { className: 'item', text: `📡 ${t('feed.capture')}` })); loadStatus(); },
  }, (connected) => {
    setStreamState(connected);
    // After a reconnection, catch up on what the stream missed; the first opening has nothing
    // to catch up on.
    if (connected && state.streamOpened) { scheduleRefresh(0); scheduleActivity(); }
    if (connected) state.streamOpened = true;
  });

  wireBuilder();
  wireSettings();
  loadConfig().then(() => { updateBuilder(); });
  api('/api/symbol_maps').then((answer) => {
    if (!answer.ok) return;
    state.maps = answer.body;
    for (const card of state.cards.values()) card.fill();
  });
  loadTrades(); loadPositions(); loadStatus();
  setInterval(loadTerminals, 3000);
  setInterval(loadStatus, 5000);
}

// ---------------------------------------------------------------- alert builder

const PLACEHOLDER = /^\{\{[^{}]+\}\}$/;
const UNSAFE = /[,\u0000-\u001f\u007f]/;

function builderValues() {
  const form = $('builder');
  const get = (name) => form.elements[name].value.trim();
  const errors = {};
  const message = { action: form.elements.action.value };
  const symbol = get('symbol');
  if (!symbol && (message.action === 'BUY' || message.action === 'SELL')) errors.symbol = t('builder.errSymbol');
  else if (UNSAFE.test(symbol)) errors.symbol = t('builder.errComma');
  if (symbol) message.symbol = symbol;
  for (const name of ['sl', 'tp', 'price']) {
    const value = get(name);
    if (!value) continue;
    if (PLACEHOLDER.test(value)) message[name] = value;
    else if (Number.isFinite(Number(value.replace(',', '.')))) message[name] = Number(value.replace(',', '.'));
    else errors[name] = t('builder.errNumber');
  }
  const lot = get('lot');
  if (lot) {
    const n = Number(lot.replace(',', '.'));
    if (!Number.isFinite(n) || n <= 0 || n > 100) errors.lot = t('builder.errLot');
    else message.lot = n;
  }
  const id = get('id');
  if (id) {
    if (id.length > 100 || UNSAFE.test(id)) errors.id = t('builder.errId');
    else message.id = id;
  }
  message.secret = get('secret') || 'YOUR_WEBHOOK_SECRET';
  return { message, errors };
}

function updateBuilder() {
  const { message, errors } = builderValues();
  const text = JSON.stringify(message, null, 2);
  $('b-message').value = text;
  for (const name of ['symbol', 'sl', 'tp', 'price', 'lot', 'id']) {
    const input = $(`b-${name}`);
    const problem = errors[name] || '';
    $(`b-${name}-err`).textContent = problem;
    if (problem) input.setAttribute('aria-invalid', 'true'); else input.removeAttribute('aria-invalid');
  }
  const length = text.length;
  const tooLong = length > 4000;
  const hasErrors = Object.keys(errors).length > 0;
  let note = t('builder.count', { n: length.toLocaleString(LANG === 'pt' ? 'pt-BR' : 'en-US') });
  if (tooLong) note += ` — ${t('builder.tooLong')}`;
  if (hasErrors) note += ` — ${t('builder.hasErrors')}`;
  $('b-count').textContent = note;
  $('b-count').dataset.state = tooLong || hasErrors ? 'error' : 'ok';
  if (reach.ok) {
    $('b-copy').disabled = tooLong || hasErrors;
    $('b-preview').disabled = hasErrors;
  }
}

async function copyText(text, button) {
  try {
    await navigator.clipboard.writeText(text);
    button.dataset.note = t('builder.copied');
  } catch {
    button.dataset.note = t('builder.copyFailed');
  }
  $('b-count').textContent = `${button.dataset.note} ${$('b-count').textContent}`.slice(0, 300);
}

async function runPreview() {
  const { message, errors } = builderValues();
  if (Object.keys(errors).length) return;
  const sample = $('b-sample').value.trim() || 'EURUSD';
  // Placeholders take sample values: the ticker the chosen symbol, the others nothing.
  const body = JSON.parse(JSON.stringify(message), (key, value) => {
    if (typeof value !== 'string' || key === 'action') return value;
    return value.replace(/\{\{ticker\}\}/g, sample).replace(/\{\{[^{}]+\}\}/g, '');
  });
  delete body.secret;
  const answer = await api('/api/preview', { method: 'POST', body });
  const out = $('b-preview-out');
  const nameFor = (id) => { const n = nameOf(id); return n === id ? id : `${n} (${id})`; };
  if (!answer.ok) { out.replaceChildren(el('p', { className: 'field-error', text: errorText(answer) })); return; }
  const terminals = answer.body.terminals || [];
  const parts = [];
  if (answer.body.paused) parts.push(el('p', { className: 'warn', text: `‖ ${t('preview.paused')}` }));
  if (!terminals.length) parts.push(el('p', { text: t('preview.none') }));
  for (const item of terminals) {
    const label = t(`preview.${item.status}`) === `preview.${item.status}` ? item.status : t(`preview.${item.status}`);
    const head = `${nameFor(item.terminal)} (${item.kind}): ${label}${item.reason ? ` — ${item.reason}` : ''}` +
      (item.status === 'send' ? ` · ${item.symbol} · lot ${item.lot}` : '');
    const block = el('div', { className: 'preview' }, el('p', { text: head }));
    if (item.text) block.append(el('pre', { text: item.text }));
    parts.push(block);
  }
  out.replaceChildren(...parts);
}

function wireBuilder() {
  $('builder').addEventListener('input', updateBuilder);
  $('builder').addEventListener('change', updateBuilder);
  $('b-copy').addEventListener('click', (e) => copyText($('b-message').value, e.currentTarget));
  $('b-copy-url').addEventListener('click', (e) => copyText($('b-url').textContent, e.currentTarget));
  $('b-preview').addEventListener('click', runPreview);
  $('b-secret-show').addEventListener('click', async () => {
    const answer = await api('/api/webhook_secret/reveal', { method: 'POST' });
    if (!answer.ok) { setText($('b-secret-hint'), answer.status === 404 ? t('builder.noSecret') : errorText(answer)); return; }
    $('b-secret').value = answer.body.secret;
    state.freshSecret = true;
    setText($('b-secret-hint'), t('builder.secretFresh'));
    updateBuilder();
  });
  // A secret typed over the generated one is the trader's own: the note goes.
  $('b-secret').addEventListener('input', () => {
    if (state.freshSecret) { state.freshSecret = false; setText($('b-secret-hint'), t('builder.secretHint')); }
  });
  $('s-public').addEventListener('input', () => { $('s-public').dataset.dirty = '1'; });
  for (const id of ['s-allowed', 's-proxies']) $(id).addEventListener('input', () => { $(id).dataset.dirty = '1'; });
  $('f-senders').addEventListener('submit', async (event) => {
    event.preventDefault();
    const lines = (id) => $(id).value.split('\n').map((line) => line.trim()).filter(Boolean);
    const answer = await api('/api/config', { method: 'POST', body: { webhook_allowed_sources: lines('s-allowed'), trusted_proxies: lines('s-proxies') } });
    if (!answer.ok) { showResult($('s-senders-err'), errorText(answer), true); return; }
    delete $('s-allowed').dataset.dirty;
    delete $('s-proxies').dataset.dirty;
    await loadConfig();
    showResult($('s-senders-err'), t('builder.sendersSaved'));
  });
  $('f-public').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('s-public');
    const value = input.value.trim();
    const line = $('s-public-err');
    if (value && !/^https?:\/\/[^\s/]+/i.test(value)) {
      input.setAttribute('aria-invalid', 'true');
      showResult(line, t('builder.publicBad'), true);
      return;
    }
    input.removeAttribute('aria-invalid');
    const answer = await api('/api/config', { method: 'POST', body: { public_webhook_url: value } });
    if (!answer.ok) { showResult(line, errorText(answer), true); return; }
    delete input.dataset.dirty;
    await loadConfig();
    showResult(line, value ? t('builder.publicSaved', { url: $('b-url').textContent }) : t('builder.publicCleared'));
  });
  updateBuilder();
}

// ---------------------------------------------------------------- settings

function wireSettings() {
  $('f-secret').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('s-secret');
    if (!input.value) { say(t('settings.emptySecret'), true); return; }
    const answer = await api('/api/config', { method: 'POST', body: { webhook_secret: input.value } });
    input.value = '';
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig();
  });
  $('s-secret-clear').addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.clearSecret')))) return;
    const answer = await api('/api/config', { method: 'POST', body: { webhook_secret: '' } });
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig();
  });
  const generate = async () => {
    if (state.config && state.config.webhook_secret_set && !(await confirmAction(t('confirm.generate')))) return;
    const answer = await api('/api/webhook_secret/generate', { method: 'POST' });
    if (!answer.ok) { say(errorText(answer), true); return; }
    // Shown this once: the answer is the only place the secret ever leaves Korvane.
    $('s-secret-value').value = answer.body.secret;
    $('s-secret-new').hidden = false;
    $('b-secret').value = answer.body.secret;
    state.freshSecret = true;
    setText($('b-secret-hint'), t('builder.secretFresh'));
    updateBuilder();
    say(t('secret.generated'), false);
    loadConfig();
  };
  $('s-secret-generate').addEventListener('click', generate);
  $('secret-generate').addEventListener('click', generate);
  $('f-session').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('s-session');
    const answer = await api('/api/session', { method: 'POST', body: { session_id: input.value } });
    input.value = '';
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig(); loadStatus();
  });
  $('s-pause').addEventListener('click', async () => {
    const paused = $('s-pause').getAttribute('aria-checked') !== 'true';
    const answer = await api('/api/pause', { method: 'POST', body: { paused } });
    if (!answer.ok) say(errorText(answer), true);
    loadConfig();
  });
  $('s-autostart').addEventListener('click', async () => {
    const enabled = $('s-autostart').getAttribute('aria-checked') !== 'true';
    const answer = await api('/api/autostart', { method: 'POST', body: { enabled } });
    if (!answer.ok) say(errorText(answer), true);
    loadAutostart();
  });
  loadAutostart();
  $('s-symbols').addEventListener('input', () => { $('s-symbols').dataset.dirty = '1'; });
  $('f-symbols').addEventListener('submit', async (event) => {
    event.preventDefault();
    const map = {};
    const lines = $('s-symbols').value.split('\n');
    for (let i = 0; i < lines.length; i += 1) {
      const line = lines[i].trim();
      if (!line) continue;
      const [tv, broker, extra] = line.split('=');
      if (extra !== undefined || !tv || !tv.trim() || !broker || !broker.trim() || UNSAFE.test(line)) {
        $('s-symbols-err').textContent = t('settings.mapLine', { n: i + 1 });
        $('s-symbols').setAttribute('aria-invalid', 'true');
        return;
      }
      map[tv.trim().toUpperCase()] = broker.trim();
    }
    $('s-symbols-err').textContent = '';
    $('s-symbols').removeAttribute('aria-invalid');
    const answer = await api('/api/config', { method: 'POST', body: { symbol_map: map } });
    delete $('s-symbols').dataset.dirty;
    say(answer.ok ? t('settings.saved') : errorText(answer), !answer.ok);
    loadConfig();
  });
  $('s-import').addEventListener('click', async () => {
    const file = $('s-import-file').files[0];
    if (!file) { say(t('settings.chooseFile'), true); return; }
    const form = new FormData();
    form.append('file', file);
    // A dry run first: the confirmation names every setting the file would change for trading.
    const preview = await api('/api/config/import?dry_run=1', { method: 'POST', form });
    if (!preview.ok) { say(errorText(preview), true); return; }
    const changes = Array.isArray(preview.body.trading_changes) ? preview.body.trading_changes : [];
    let question = t('settings.importConfirm', { file: file.name });
    if (changes.length) question += `\n\n${t('settings.importChanges', { changes: changes.join('\n') })}`;
    question += `\n\n${t('settings.importSenders')}`;
    if (!(await confirmAction(question, t('settings.import')))) return;
    const answer = await api('/api/config/import', { method: 'POST', form });
    const kept = answer.ok && Array.isArray(answer.body.ignored) ? answer.body.ignored : [];
    const backup = answer.ok && answer.body.backup ? ` ${t('settings.importedBackup', { backup: answer.body.backup })}` : '';
    say(!answer.ok ? errorText(answer)
      : (kept.length ? t('settings.importKept', { names: kept.join(', ') }) : t('settings.imported')) + backup, !answer.ok);
    if (answer.ok) scheduleRefresh(0);
  });
  $('s-close-all').addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.closeAll'), t('settings.closeAll')))) return;
    const box = $('close-all-results');
    const answer = await api('/api/close_all', { method: 'POST' });
    if (!answer.ok) {
      box.dataset.state = 'error';
      box.replaceChildren(el('p', { className: 'failed', text: `✗ ${t('out.closeAll')} ${errorText(answer)}` }));
      return;
    }
    showOutcomes(box, t('out.closeAll'), answer.body.results);
    scheduleRefresh(0);
  });
  $('s-logout').addEventListener('click', async () => {
    if (!(await confirmAction(t('confirm.logout'), t('settings.logout')))) return;
    const answer = await api('/api/logout', { method: 'POST' });
    say(answer.ok ? t('settings.bye') : errorText(answer), !answer.ok);
  });
}

// ---------------------------------------------------------------- logs page

const LEVELS = { DEBUG: 10, INFO: 20, WARNING: 30, ERROR: 40, CRITICAL: 50 };
const logState = { entries: [], paused: false, missed: 0 };

function logVisible(entry) {
  const min = LEVELS[$('l-level').value] || 0;
  const needle = $('l-search').value.trim().toLowerCase();
  return (LEVELS[entry.level] || 20) >= min && (!needle || String(entry.msg).toLowerCase().includes(needle));
}

function logLine(entry) {
  return el('li', { className: `line level-${String(entry.level).toLowerCase()}`, text: entry.msg });
}

function renderLog() {
  const shown = logState.entries.filter(logVisible);
  $('log').replaceChildren(...shown.slice(-1000).map(logLine));
  updateLogCount(shown.length);
  window.scrollTo(0, document.body.scrollHeight);
}

function updateLogCount(shown) {
  let text = t('logs.count', { shown, total: logState.entries.length });
  if (logState.paused && logState.missed) text += ` · ${t('logs.paused', { n: logState.missed })}`;
  setText($('l-count'), text);
}

function addLogEntry(entry) {
  logState.entries.push(entry);
  if (logState.entries.length > 2000) logState.entries.shift();
  if (logState.paused) { logState.missed += 1; updateLogCount($('log').children.length); return; }
  if (logVisible(entry)) {
    const list = $('log');
    list.append(logLine(entry));
    while (list.children.length > 1000) list.firstElementChild.remove();
    window.scrollTo(0, document.body.scrollHeight);
  }
  updateLogCount($('log').children.length);
}

async function startLogs() {
  setStreamState(false);
  streamShown = null;
  // The log page follows Korvane too: unreachable, it says so; back, it reloads the ring.
  onReachableAgain = async () => {
    const again = await api('/api/logs');
    if (again.ok) { logState.entries = again.body.slice(-2000); renderLog(); }
  };
  setInterval(() => api('/api/version'), 5000);
  $('l-level').addEventListener('change', renderLog);
  $('l-search').addEventListener('input', renderLog);
  $('l-pause').addEventListener('click', () => {
    logState.paused = !logState.paused;
    $('l-pause').setAttribute('aria-pressed', String(logState.paused));
    $('l-pause').textContent = logState.paused ? t('logs.resume') : t('logs.pause');
    if (!logState.paused) { logState.missed = 0; renderLog(); }
  });
  const answer = await api('/api/logs');
  if (answer.ok) logState.entries = answer.body.slice(-2000);
  renderLog();
  openStream({ log: addLogEntry }, setStreamState);
}

// ---------------------------------------------------------------- start

translatePage();
if (document.body.dataset.page === 'logs') startLogs(); else startDashboard();
